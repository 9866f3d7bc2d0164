// kvm_damage: tile change detection and dirty regions.
//
// A frame is cut into square tiles of KvmTileSize pixels (the last column and row cut off
// at the frame's edge), indexed row-major. The slot encoder compares each tile with the
// image it encoded last, expands the dirty map over the groups that share one packet,
// merges dirty tiles into regions of at most 2 x 2 tiles, has them encoded, then updates
// its copy of the last encoded image with just those regions.
//
// Encode thread only; no state is kept between calls. CopyRgbFrame and UpdatePartialCache
// throw Exception (kvm_base) and detect every failure before writing anything.
#pragma once

#include <cstdint>
#include <vector>

#include "kvm_frame.h"

inline constexpr int32_t KvmTileSize = 256;

// Per tile: true = must be encoded again. (std::vector<bool> is avoided on purpose: it
// packs bits and cannot be read from several threads by element.)
using TKvmDirtyMap = std::vector<uint8_t>;
// Per tile: index of the top-left tile of the region whose packet carries this tile.
using TKvmGroupMap = std::vector<int32_t>;

struct TKvmRegion {
  int32_t TileX = 0;
  int32_t TileY = 0;
  int32_t TilesW = 0;  // 1 or 2
  int32_t TilesH = 0;  // 1 or 2
  int32_t X = 0;       // TileX x 256
  int32_t Y = 0;       // TileY x 256
  int32_t Width = 0;   // min(TilesW x 256, frame width - X)
  int32_t Height = 0;  // min(TilesH x 256, frame height - Y)
  int32_t FirstTile = 0;
};
using TKvmRegions = std::vector<TKvmRegion>;

// True when the rectangle differs between the frames or they cannot be compared.
bool RgbRegionChanged(const TRgbFrame& a, const TRgbFrame& b, int32_t x, int32_t y, int32_t w,
                      int32_t h);
void CopyRgbFrame(const TRgbFrame& src, TRgbFrame& dst);
void UpdatePartialCache(const TRgbFrame& src, TRgbFrame& cache, const TKvmRegions& regions);
void ExpandDirtyByGroups(TKvmDirtyMap& dirty, const TKvmGroupMap& groups);
bool BuildDirtyRegions(const TKvmDirtyMap& dirty, int32_t cols, int32_t rows, int32_t width,
                       int32_t height, TKvmRegions& regions, int32_t maxSpan);
