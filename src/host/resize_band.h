#pragma once
// The resize band of an undecorated window: a thin frame along its four
// edges where a drag resizes the window, as the system frame of a decorated
// window would. Near a corner the band resizes both ways; the corner reaches
// half a caption button along each edge, the same rule as the top band over
// the caption buttons, so the diagonals are easy to hit. Everything here is
// in logical pixels of the window's client area.
#include <optional>

namespace cadra::host {

enum class ResizeEdge { north_west, north, north_east, west, east, south_west, south, south_east };

struct ResizeBand {
  int width = 0;   // how far the band reaches in from each edge
  int corner = 0;  // how far a corner reaches along each edge
};

// The edge that a drag starting at (x, y) resizes, or none when the point
// lies inside the band's inner border or outside the window.
constexpr std::optional<ResizeEdge> resize_edge_at(int x, int y, int window_width, int window_height,
                                                   ResizeBand band) {
  if (band.width <= 0 || x < 0 || y < 0 || x >= window_width || y >= window_height) return std::nullopt;
  const bool top = y < band.width, bottom = y >= window_height - band.width;
  const bool left = x < band.width, right = x >= window_width - band.width;
  if (!top && !bottom && !left && !right) return std::nullopt;
  const bool near_left = x < band.corner, near_right = x >= window_width - band.corner;
  const bool near_top = y < band.corner, near_bottom = y >= window_height - band.corner;
  if ((top && near_left) || (left && near_top)) return ResizeEdge::north_west;
  if ((top && near_right) || (right && near_top)) return ResizeEdge::north_east;
  if ((bottom && near_left) || (left && near_bottom)) return ResizeEdge::south_west;
  if ((bottom && near_right) || (right && near_bottom)) return ResizeEdge::south_east;
  if (top) return ResizeEdge::north;
  if (bottom) return ResizeEdge::south;
  return left ? ResizeEdge::west : ResizeEdge::east;
}

}  // namespace cadra::host
