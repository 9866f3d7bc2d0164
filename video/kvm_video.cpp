#include "kvm_video.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kvm_protocol.h"
#include "kvm_wire.h"

// ---- Adaptive levels ----------------------------------------------------------------------

void ProfileInit(TKvmProfileState& state) { state = TKvmProfileState{}; }

TKvmProfileSettings ProfileSettings(int32_t level, int32_t width, int32_t height, int32_t quality,
                                    int32_t fps) {
  TKvmProfileSettings out{width, height, quality, fps};
  // Sides as 64-bit products so that no input can wrap.
  auto scaled = [](int32_t value, int64_t num, int64_t den) {
    return int32_t(std::max<int64_t>(1, int64_t{value} * num / den));
  };
  switch (level) {
    case 1:
      out.Width = scaled(width, 3, 4);
      out.Height = scaled(height, 3, 4);
      out.Quality = std::min(quality, 55);
      out.Fps = fps == 0 ? 30 : std::max(1, fps / 2);
      break;
    case 2:
      out.Width = scaled(width, 1, 2);
      out.Height = scaled(height, 1, 2);
      out.Quality = std::min(quality, 35);
      out.Fps = fps == 0 ? 10 : std::min(fps, 3);
      break;
    default:
      break;
  }
  return out;
}

bool ProfileOnAck(TKvmProfileState& state, int32_t bytes, bool adjust, uint64_t now,
                  uint64_t latencyMs) {
  if (bytes < KvmProfileMinSampleBytes) return false;
  const uint64_t latency = std::clamp<uint64_t>(latencyMs, 1, KvmProfileMaxLatencyMs);

  state.RttEwmaMs = state.RttEwmaMs == 0 ? latency : (3 * state.RttEwmaMs + latency) / 4;
  const uint64_t throughput = uint64_t(bytes) * 1000 / latency;
  state.ThroughputEwma =
      state.ThroughputEwma == 0 ? throughput : (3 * state.ThroughputEwma + throughput) / 4;
  if (!adjust) return false;

  if (state.RttEwmaMs > KvmProfileSlowMs) {
    state.SlowCount++;
    state.FastCount = 0;
  } else if (state.RttEwmaMs < KvmProfileFastMs) {
    state.FastCount++;
    state.SlowCount = 0;
  } else {
    state.SlowCount = 0;
    state.FastCount = 0;
  }
  // A tick below LastChangeAt wraps to a huge difference and does not hold the change back.
  if (state.LastChangeAt != 0 && now - state.LastChangeAt < KvmProfileHoldMs) return false;

  if (state.SlowCount >= KvmProfileSlowSamples && state.Level < 2) {
    state.Level++;
  } else if (state.FastCount >= KvmProfileFastSamples && state.Level > 0) {
    state.Level--;
  } else {
    return false;
  }
  state.LastChangeAt = now;
  state.SlowCount = 0;
  state.FastCount = 0;
  return true;
}

int32_t ProfileBatchBudget(const TKvmProfileState& state) {
  if (state.ThroughputEwma == 0) return KvmProfileDefaultBudget;
  return int32_t(std::clamp<uint64_t>(state.ThroughputEwma / 4, KvmProfileMinBudget,
                                      KvmProfileMaxBudget));
}

// ---- Slot video encoder -------------------------------------------------------------------

namespace {

// Few changed tiles on a large grid are sent as single tiles (small packets): at most one
// tile in eight changed, on a grid of at least 16 tiles.
constexpr int32_t kFineDamageMinTiles = 16;
constexpr int32_t kFineDamageShare = 8;

bool FineDamageFromEnvironment() {
  const char* text = std::getenv("VIMBRIX_FINE_DAMAGE");
  return !(text && std::strcmp(text, "0") == 0);
}

}  // namespace

TKvmVideo::TKvmVideo(const std::string& codec, const std::string& gpuDevice, int32_t fps,
                     int32_t bitrateKbps)
    : Jpeg(std::make_unique<TParallelJpegEncoder>()),
      Codec(codec),
      GpuDevice(gpuDevice),
      UseH264_(codec != "turbojpeg"),
      Fps_(fps <= 0 ? 60 : std::min(fps, 60)),
      BitrateKbps(bitrateKbps),
      FineDamage_(FineDamageFromEnvironment()) {}

TKvmVideo::~TKvmVideo() {
  H264.reset();
  Jpeg.reset();
}

bool TKvmVideo::EncodeFrame(const TRgbFrame& frame, int32_t maxWidth, int32_t maxHeight,
                            int32_t quality, bool& keyFrame) {
  keyFrame = false;
  if (UseH264_) {
    try {
      return EncodeH264(frame, maxWidth, maxHeight, keyFrame);
    } catch (const std::exception& e) {
      if (Codec != "auto") throw;
      KvmLog(std::string("[codec] Falling back to TurboJPEG: ") + e.what());
      UseH264_ = false;
      H264.reset();
      LastQuality = -1;
      KeyPending = true;
      EncWidth_ = 0;
      EncHeight_ = 0;
      TilePackets_.clear();
      Versions_.clear();
      Groups_.clear();
      Previous = TRgbFrame{};
      keyFrame = false;
    }
  }
  return EncodeJpeg(frame, maxWidth, maxHeight, quality, keyFrame);
}

void TKvmVideo::ResetLayout(int32_t width, int32_t height, int32_t slots) {
  EncWidth_ = width;
  EncHeight_ = height;
  TilePackets_.assign(size_t(slots), nullptr);
  Versions_.assign(size_t(slots), 0);
  Groups_.resize(size_t(slots));
  for (int32_t i = 0; i < slots; ++i) Groups_[size_t(i)] = i;
  Dirty.assign(size_t(slots), 0);
  Previous = TRgbFrame{};
  KeyPending = true;
}

int32_t TKvmVideo::MarkDirtyTiles(const TRgbFrame& image, int32_t cols, int32_t rows) {
  // The same answer as asking RgbRegionChanged tile by tile, read in memory order: each
  // band of tiles is compared row by row, a whole row at once while no tile of the band has
  // changed yet, and a tile is no longer read once it is known to be dirty.
  const size_t tiles = size_t(cols) * size_t(rows);
  Dirty.assign(tiles, 0);
  const bool comparable = image.Bgr == Previous.Bgr && image.Width == Previous.Width &&
                          image.Height == Previous.Height &&
                          image.Pixels.size() == Previous.Pixels.size() &&
                          RgbFrameComplete(image);
  const uint8_t* a = image.Pixels.data();
  const uint8_t* b = Previous.Pixels.data();
  const size_t stride = size_t(image.Width) * 3;
  const size_t tileBytes = size_t(KvmTileSize) * 3;

  // When the capture knows what changed since the image encoded last, only the rows of each
  // tile that its rectangles cover can differ: the rest is not read at all.
  const bool damaged = comparable && FrameDamageKnownFrom(image, Previous.Pixels);
  if (damaged)
    MarkDamagedRows(image.Damage, image.Width, image.Height, KvmTileSize, cols, rows, DamageTop,
                    DamageBottom);

  int32_t count = 0;
  for (int32_t row = 0; row < rows; ++row) {
    uint8_t* band = &Dirty[size_t(row) * size_t(cols)];
    int32_t clean = 0;
    for (int32_t col = 0; col < cols; ++col) {
      band[col] = !comparable || !TilePackets_[size_t(row) * size_t(cols) + size_t(col)];
      clean += !band[col];
    }
    const int32_t y0 = row * KvmTileSize;
    const int32_t y1 = std::min(y0 + KvmTileSize, image.Height);
    if (damaged) {
      for (int32_t col = 0; col < cols; ++col) {
        const size_t tile = size_t(row) * size_t(cols) + size_t(col);
        if (band[col]) continue;
        const size_t x = size_t(col) * tileBytes;
        const size_t length = std::min(tileBytes, stride - x);
        for (int32_t y = DamageTop[tile]; y < DamageBottom[tile]; ++y) {
          const size_t at = size_t(y) * stride + x;
          if (std::memcmp(a + at, b + at, length) != 0) {
            band[col] = 1;
            --clean;
            break;
          }
        }
      }
      count += cols - clean;
      continue;
    }
    // One shared buffer: every row is equal without reading it.
    for (int32_t y = y0; y < y1 && clean > 0 && a != b; ++y) {
      const size_t start = size_t(y) * stride;
      if (clean == cols && std::memcmp(a + start, b + start, stride) == 0) continue;
      for (int32_t col = 0; col < cols; ++col) {
        if (band[col]) continue;
        const size_t at = start + size_t(col) * tileBytes;
        const size_t length = std::min(tileBytes, stride - size_t(col) * tileBytes);
        if (std::memcmp(a + at, b + at, length) != 0) {
          band[col] = 1;
          --clean;
        }
      }
    }
    count += cols - clean;
  }
  return count;
}

bool TKvmVideo::Complete(bool& keyFrame) {
  for (const TKvmPacket& packet : TilePackets_) {
    if (!packet) return false;
  }
  keyFrame = KeyPending;
  KeyPending = false;
  return true;
}

bool TKvmVideo::EncodeJpeg(const TRgbFrame& frame, int32_t maxWidth, int32_t maxHeight,
                           int32_t quality, bool& keyFrame) {
  int32_t width = 0, height = 0;
  if (!FitCaptureSize(frame.Width, frame.Height, maxWidth, maxHeight, width, height))
    return false;
  // The very image this layout already holds (a screen that did not change comes back as the
  // image delivered before, stamp and all): nothing can be dirty, not even the scaling.
  const TSource source{frame.Pixels.Stamp(), frame.Width, frame.Height, frame.Bgr};
  if (source.Stamp != 0 && source == Source && width == EncWidth_ && height == EncHeight_ &&
      quality == LastQuality) {
    Regions.clear();
    return Complete(keyFrame);
  }
  Source = {};
  const TRgbFrame* work = &frame;  // the frame itself when it fits: no copy
  if (width != frame.Width || height != frame.Height) {
    if (!ScaleRgbFrameToFit(frame, maxWidth, maxHeight, Scaled, ScaleMap)) return false;
    work = &Scaled;
  }
  width = work->Width;
  height = work->Height;
  const int32_t cols = (width + KvmTileSize - 1) / KvmTileSize;
  const int32_t rows = (height + KvmTileSize - 1) / KvmTileSize;
  const int32_t tiles = cols * rows;

  keyFrame = width != EncWidth_ || height != EncHeight_;
  if (keyFrame || quality != LastQuality) {
    ResetLayout(width, height, tiles);
    LastQuality = quality;
  }

  const int32_t dirtyCount = MarkDirtyTiles(*work, cols, rows);
  if (dirtyCount == 0) {
    Regions.clear();
    if (!Complete(keyFrame)) return false;
    Source = source;
    return true;
  }
  ExpandDirtyByGroups(Dirty, Groups_);
  const bool fine = FineDamage_ && tiles >= kFineDamageMinTiles &&
                    dirtyCount <= tiles / kFineDamageShare;
  if (!BuildDirtyRegions(Dirty, cols, rows, width, height, Regions, fine ? 1 : 2)) return false;
  RegionPackets.assign(Regions.size(), nullptr);
  if (!Jpeg->EncodeBatch(*work, Regions, quality, RegionPackets)) return false;

  for (size_t r = 0; r < Regions.size(); ++r) {
    const TKvmRegion& region = Regions[r];
    for (int32_t ty = region.TileY; ty < region.TileY + region.TilesH; ++ty) {
      for (int32_t tx = region.TileX; tx < region.TileX + region.TilesW; ++tx) {
        const size_t tile = size_t(ty) * size_t(cols) + size_t(tx);
        TilePackets_[tile] = RegionPackets[r];
        Groups_[tile] = region.FirstTile;
        Versions_[tile] = NextSerial(Versions_[tile]);
      }
    }
  }
  // The last encoded image becomes the work image itself, without copying a pixel: every
  // tile outside the regions compared equal, so this is exactly what copying the regions
  // into Previous would give. A captured frame is shared (copy-on-write keeps Previous
  // intact whatever its owner does next; the capture fillers replace a shared buffer
  // instead of copying it); our own scaled image is swapped in, and its old buffer is
  // overwritten by the next scaling.
  if (work == &Scaled) {
    std::swap(Previous, Scaled);
  } else {
    Previous = frame;
  }
  if (!Complete(keyFrame)) return false;
  Source = source;
  return true;
}

bool TKvmVideo::EncodeH264(const TRgbFrame& frame, int32_t maxWidth, int32_t maxHeight,
                           bool& keyFrame) {
  if (frame.Width < 2 || frame.Height < 2 ||
      frame.Pixels.size() != uint64_t(frame.Width) * uint64_t(frame.Height) * 3)
    throw Exception("Dimensions source H.264 invalides");
  int32_t width = 0, height = 0;
  if (!FitCaptureSize(frame.Width, frame.Height, maxWidth, maxHeight, width, height)) return false;
  width &= ~1;
  height &= ~1;
  const TRgbFrame* image = &frame;
  if (width != frame.Width || height != frame.Height) {
    if (!ScaleRgbFrame(frame, width, height, Scaled, ScaleMap))
      throw Exception("Dimensions H.264 impossibles");
    image = &Scaled;
  }

  keyFrame = width != EncWidth_ || height != EncHeight_;
  if (keyFrame) {
    H264.reset();
    EncWidth_ = width;
    EncHeight_ = height;
    Previous = TRgbFrame{};
    TilePackets_.assign(1, nullptr);
    Versions_.assign(1, 0);
    Groups_.assign(1, 0);
    KeyPending = true;
  }

  if (!H264) {
    if (Codec == "auto") {
      std::string last = "No hardware encoder available";
      for (const char* name : {"h264_nvenc", "h264_qsv", "h264_amf"}) {
        try {
          auto candidate = std::make_unique<TKvmH264Encoder>(name, GpuDevice, width, height,
                                                             Fps_, BitrateKbps);
          TKvmBytes probe;
          std::string error;
          if (!candidate->Encode(*image, probe, error)) {
            last = error;
            continue;
          }
          H264 = std::move(candidate);
          KvmLog(std::string("[codec] Profil H.264 materiel : ") + name);
          break;
        } catch (const std::exception& e) {
          last = e.what();
        }
      }
      if (!H264) throw Exception(last);
    } else {
      H264 = std::make_unique<TKvmH264Encoder>(Codec, GpuDevice, width, height, Fps_, BitrateKbps);
    }
  }

  const bool changed = Previous.Bgr != image->Bgr ||
                       Previous.Pixels.size() != image->Pixels.size() || !TilePackets_[0] ||
                       std::memcmp(Previous.Pixels.data(), image->Pixels.data(),
                                   image->Pixels.size()) != 0;
  if (changed) {
    TKvmBytes payload;
    std::string error;
    if (!H264->Encode(*image, payload, error)) throw Exception(error);
    TKvmBytes message = BuildVideoPacket(uint16_t(width), uint16_t(height), payload);
    if (message.empty()) throw Exception("H.264 packet exceeds limits");
    TilePackets_[0] = MakePacket(std::move(message));
    Versions_[0] = NextSerial(Versions_[0]);
    CopyRgbFrame(*image, Previous);
  }
  if (!TilePackets_[0]) return false;
  keyFrame = KeyPending;
  KeyPending = false;
  return true;
}
