// kvm_video: adaptive levels and the slot video encoder.
//
// Adaptive levels. Each viewer is served at one of three levels: level 0 is the configured
// size, quality and frame rate; levels 1 and 2 trade picture for speed. A viewer's level
// follows the moving average of its acknowledgement latency: three samples in a row above
// 650 ms drop it one level, twelve in a row below 220 ms raise it one level, and at most one
// change happens every 5 s, so that one slow burst cannot send a viewer straight to level 2
// and the level does not flap. The byte budget of a viewer's next batch is a quarter of a
// second of its measured throughput. These functions are pure: the state lives in the
// client record (read and changed under the server lock) and time comes in as a tick.
//
// Slot video encoder. TKvmVideo turns captured frames into the packets of one encoder slot
// (codec x 3 + level). On its JPEG path it cuts the image into 256-pixel tiles, finds the
// tiles that changed since the image it encoded last, merges them into regions of up to
// 2 x 2 tiles, encodes the regions in parallel and publishes, per tile slot, the newest
// packet carrying the tile, that packet's version and the tile that owns the packet. The
// flow controller reads those arrays. Created, used and destroyed by the encode thread
// alone; the published arrays are read on that same thread between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kvm_base.h"
#include "kvm_codec.h"
#include "kvm_damage.h"
#include "kvm_frame.h"
#include "kvm_jpeg_batch.h"

// ---- Adaptive levels ----------------------------------------------------------------------

// A sample of a smaller batch says little about the link: too few bytes to time.
inline constexpr int32_t KvmProfileMinSampleBytes = 4096;
// Latencies are clamped to 1 .. 20000 ms: 0 would divide by zero, and one stalled
// acknowledgement must not dominate the average for long.
inline constexpr uint64_t KvmProfileMaxLatencyMs = 20000;
// Above this average the link is slow; below the fast one it has room to spare.
inline constexpr uint64_t KvmProfileSlowMs = 650;
inline constexpr uint64_t KvmProfileFastMs = 220;
// Consecutive samples needed to move down (quick) or up (cautious).
inline constexpr int32_t KvmProfileSlowSamples = 3;
inline constexpr int32_t KvmProfileFastSamples = 12;
// At most one level change in this many milliseconds.
inline constexpr uint64_t KvmProfileHoldMs = 5000;
// Batch budget: 1 MiB before any sample, else a quarter second of throughput within
// 512 KiB .. 2 MiB (never below what one large tile needs, never above one payload).
inline constexpr int32_t KvmProfileDefaultBudget = 1048576;
inline constexpr int32_t KvmProfileMinBudget = 524288;
inline constexpr int32_t KvmProfileMaxBudget = 2097152;

// One viewer's level state. The server reads Level; only ProfileOnAck changes the rest.
struct TKvmProfileState {
  int32_t Level = 0;           // 0 to 2
  int32_t SlowCount = 0;       // consecutive samples with the average above 650 ms
  int32_t FastCount = 0;       // consecutive samples with the average below 220 ms
  uint64_t RttEwmaMs = 0;      // latency average in ms; 0 until the first sample
  uint64_t ThroughputEwma = 0; // throughput average in bytes per second; 0 until a sample
  uint64_t LastChangeAt = 0;   // tick of the last level change; 0 = never
};

// What one level means, from the level-0 values.
struct TKvmProfileSettings {
  int32_t Width = 0;    // maximum encoded width
  int32_t Height = 0;   // maximum encoded height
  int32_t Quality = 0;  // JPEG quality
  int32_t Fps = 0;      // frames per second, 0 = unlimited
};

// Every field 0: level 0, no samples, never changed.
void ProfileInit(TKvmProfileState& state);

// The settings of `level` (0 to 2; any other level gives the inputs unchanged) from the
// level-0 maximum size, quality (1..100) and frame rate (0 = unlimited).
//   level 1: each side max(1, 3/4 of it), quality at most 55, half the rate (at least 1) or
//            30 when unlimited;
//   level 2: each side max(1, half of it), quality at most 35, at most 3 per second or 10
//            when unlimited.
TKvmProfileSettings ProfileSettings(int32_t level, int32_t width, int32_t height, int32_t quality,
                                    int32_t fps);

// Feeds one accepted acknowledgement: `bytes` of the batch, its `latencyMs`, the tick `now`.
// Samples below 4096 bytes are ignored. The averages always move; the level moves only when
// `adjust` (adaptive mode) is on. True when the level changed.
bool ProfileOnAck(TKvmProfileState& state, int32_t bytes, bool adjust, uint64_t now,
                  uint64_t latencyMs);

// The byte budget of the viewer's next batch.
int32_t ProfileBatchBudget(const TKvmProfileState& state);

// ---- Slot video encoder -------------------------------------------------------------------

class TKvmVideo {
 public:
  // `codec` is "turbojpeg", "auto" or an H.264 encoder name; the H.264 branch runs for any
  // codec other than "turbojpeg" (and, in this build, only ever fails: "auto" then falls
  // back to JPEG for good). `fps` <= 0 or above 60 is stored as 60. Reads
  // VIMBRIX_JPEG_THREADS (through the batch encoder) and VIMBRIX_FINE_DAMAGE (off only at
  // exactly "0"). Throws what the JPEG encoder's construction throws (ETurboJpeg).
  TKvmVideo(const std::string& codec, const std::string& gpuDevice, int32_t fps,
            int32_t bitrateKbps);
  virtual ~TKvmVideo();
  TKvmVideo(const TKvmVideo&) = delete;
  TKvmVideo& operator=(const TKvmVideo&) = delete;

  // Encodes `frame` (read only, used without a pixel copy unless it must be scaled) fitted
  // into maxWidth x maxHeight at `quality`. True when the published arrays hold a complete
  // encoding of this frame. keyFrame: on true, whether this is the first complete encoding
  // since the layout was reset (first frame, new size, new quality, H.264 fall-back); on
  // false, whether the encoded size changed in this call. The caller requests a full resend
  // for the slot's viewers whenever keyFrame is true, whatever the result. A false result
  // publishes nothing new. The JPEG path copies no pixels besides scaling: the last encoded
  // image shares the frame's pixels (copy-on-write), so the caller may refill or drop its
  // frame freely. Throws on the H.264 branch unless the "auto" fall-back catches it.
  bool EncodeFrame(const TRgbFrame& frame, int32_t maxWidth, int32_t maxHeight, int32_t quality,
                   bool& keyFrame);

  // ---- Published layout (read between calls, on the encode thread) ----
  // One entry per tile slot (row-major 256 x 256 tiles of the encoded image; one slot on the
  // H.264 path). After every true result the three have equal lengths, every slot has a
  // packet, every Groups entry g is a slot with Groups[g] = g, and a slot with group g holds
  // g's very packet (the same TKvmPacket). A slot's version moves by NextSerial exactly when
  // its packet is replaced; a layout reset restarts every version from 0.
  const TKvmJpegPackets& TilePackets() const { return TilePackets_; }
  const TKvmVersions& Versions() const { return Versions_; }
  const TKvmGroupMap& Groups() const { return Groups_; }
  int32_t EncWidth() const { return EncWidth_; }    // 0 before the first layout
  int32_t EncHeight() const { return EncHeight_; }

  // ---- Read-only views for tests and benchmarks ----
  bool FineDamage() const { return FineDamage_; }
  int32_t Fps() const { return Fps_; }
  bool UseH264() const { return UseH264_; }
  const TKvmRegions& LastRegions() const { return Regions; }  // regions of the last encode
  const TRgbFrame& PreviousImage() const { return Previous; }
  const TParallelJpegEncoder& JpegEncoder() const { return *Jpeg; }

 private:
  bool EncodeJpeg(const TRgbFrame& frame, int32_t maxWidth, int32_t maxHeight, int32_t quality,
                  bool& keyFrame);
  bool EncodeH264(const TRgbFrame& frame, int32_t maxWidth, int32_t maxHeight, bool& keyFrame);
  void ResetLayout(int32_t width, int32_t height, int32_t slots);
  // Marks the tiles of `image` that differ from Previous (or have no packet); returns how
  // many are dirty.
  int32_t MarkDirtyTiles(const TRgbFrame& image, int32_t cols, int32_t rows);
  bool Complete(bool& keyFrame);

  std::unique_ptr<TParallelJpegEncoder> Jpeg;
  std::unique_ptr<TKvmH264Encoder> H264;
  std::string Codec;
  std::string GpuDevice;
  bool UseH264_ = false;
  int32_t Fps_ = 60;
  int32_t BitrateKbps = 0;
  TRgbFrame Scaled;    // the frame scaled to the encoded size, reused between calls
  TRgbFrame Previous;  // the image as last encoded (shares its pixels); empty after a reset
  TKvmScaleMap ScaleMap;
  TKvmDirtyMap Dirty;
  std::vector<int32_t> DamageTop, DamageBottom;  // per tile, the rows Damage covers
  // The source frame of the complete encoding published last, by its stamp (0: none known).
  struct TSource {
    uint64_t Stamp = 0;
    int32_t Width = 0, Height = 0, Bgr = 0;
    bool operator==(const TSource&) const = default;
  } Source;
  TKvmRegions Regions;
  TKvmJpegPackets RegionPackets;
  int32_t LastQuality = 0;  // quality of the published layout; -1 forces a reset
  bool KeyPending = false;  // reset, and no complete encoding reported since
  bool FineDamage_ = true;

  TKvmJpegPackets TilePackets_;
  TKvmVersions Versions_;
  TKvmGroupMap Groups_;
  int32_t EncWidth_ = 0;
  int32_t EncHeight_ = 0;
};
