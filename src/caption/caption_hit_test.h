#pragma once
// Which part of the caption a point of the window's client area falls on.
#include <cstdint>
#include <optional>

#include "caption/caption_metrics.h"

namespace cadra::caption {

// The three buttons, left to right.
enum class CaptionButton : uint8_t { minimize, maximize, close };

enum class CaptionHit : uint8_t { resize_top_left, resize_top, resize_top_right, minimize, maximize, close };

std::optional<CaptionButton> button_of(CaptionHit hit);

// Tests the point (x, y) in physical client pixels. The resize band (y from 0
// to `top_inset`) spans the whole width, buttons included; below it the
// buttons cover y from 0 to the caption height. Anything else is not the
// caption's (none): it belongs to the strip, the tabs or the window.
std::optional<CaptionHit> caption_hit_test(const CaptionMetrics& metrics, uint32_t top_inset, int64_t x, int64_t y);

}  // namespace cadra::caption
