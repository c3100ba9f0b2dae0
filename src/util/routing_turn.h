#pragma once
// How long the main thread routes the calls of one source at a stretch (a
// web process's link, a page's waiting calls) before it goes on with its
// other work. The next turn of the same source waits for the main loop's
// idle time, below drawing and input, so that however many calls come at
// once and whatever they cost, every window keeps drawing and taking input.
#include <chrono>

namespace cadra {

inline constexpr std::chrono::milliseconds kRoutingTurn{8};

}  // namespace cadra
