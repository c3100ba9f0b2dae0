/*
 * Checks which resize edge, if any, resize_edge_at reports for a pixel of a 1024 by 768 window.
 * The band is 4 pixels deep along each side, and its corners reach 23 pixels along both edges that
 * meet there. Points past the band, points outside the window, and a band of zero depth give no
 * edge.
 */
#include "host/resize_band.h"

#include <gtest/gtest.h>

namespace cadra::host {
namespace {

// The cases show how these two numbers work: y 3 is north but y 4 is nothing, so 4 is the depth; x
// 22 is a corner but x 23 is plain north, so 23 is the corner reach.
constexpr ResizeBand band{4, 23};
constexpr int width = 1024, height = 768;

struct Case {
  int x, y;
  std::optional<ResizeEdge> edge;
};

TEST(ResizeBand, EachEdgeAndCornerOfTheBand) {
  const Case cases[] = {
      {500, 0, ResizeEdge::north},          {500, 3, ResizeEdge::north},
      {1023, 400, ResizeEdge::east},        {1020, 400, ResizeEdge::east},
      {500, 767, ResizeEdge::south},        {500, 764, ResizeEdge::south},
      {0, 400, ResizeEdge::west},           {3, 400, ResizeEdge::west},
      // Corners reach 23 pixels along both edges that meet there.
      {0, 0, ResizeEdge::north_west},       {22, 2, ResizeEdge::north_west},   {2, 22, ResizeEdge::north_west},
      {1023, 0, ResizeEdge::north_east},    {1001, 1, ResizeEdge::north_east}, {1022, 22, ResizeEdge::north_east},
      {0, 767, ResizeEdge::south_west},     {22, 766, ResizeEdge::south_west}, {1, 745, ResizeEdge::south_west},
      {1023, 767, ResizeEdge::south_east},  {1001, 765, ResizeEdge::south_east}, {1021, 745, ResizeEdge::south_east},
      // Just past a corner the edge resizes one way only.
      {23, 0, ResizeEdge::north},           {1000, 0, ResizeEdge::north},      {0, 23, ResizeEdge::west},
      {1023, 744, ResizeEdge::east},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resize_edge_at(c.x, c.y, width, height, band), c.edge) << c.x << "," << c.y;
  }
}

TEST(ResizeBand, NothingBeyondTheBandOrOutsideTheWindow) {
  for (auto [x, y] : {std::pair{4, 400}, {1019, 400}, {500, 4}, {500, 763}, {10, 10}, {-1, 0}, {1024, 0}, {0, 768}}) {
    EXPECT_EQ(resize_edge_at(x, y, width, height, band), std::nullopt) << x << "," << y;
  }
  // A depth of zero leaves no band, even on the corner pixel itself.
  EXPECT_EQ(resize_edge_at(0, 0, width, height, ResizeBand{0, 23}), std::nullopt);
}

}  // namespace
}  // namespace cadra::host
