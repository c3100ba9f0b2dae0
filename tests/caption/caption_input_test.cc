/*
 * Tests CaptionInput, the state machine that turns pointer moves, presses, releases, leaving and
 * loss of grab into a hovered button, a pressed button, a redraw flag and, on release, an action.
 * Each step takes the result of a hit test, so the tests feed CaptionHit values directly; only
 * minimize, maximize and close count as buttons, and every other hit behaves like a point off the
 * caption.
 */
#include "caption/caption_input.h"

#include <gtest/gtest.h>

namespace cadra::caption {
namespace {

// Hit results as the caption hands them over: the three buttons and a point off the caption.
constexpr std::optional<CaptionHit> on_minimize = CaptionHit::minimize;
constexpr std::optional<CaptionHit> on_maximize = CaptionHit::maximize;
constexpr std::optional<CaptionHit> on_close = CaptionHit::close;
constexpr std::optional<CaptionHit> off_caption = std::nullopt;

TEST(CaptionInput, HoverFollowsThePointerAndRedrawsOnlyOnChange) {
  CaptionInput input;
  // The first move onto a button asks for a redraw and the same move again does not; a move onto a
  // non-button hit clears the hover.
  EXPECT_TRUE(input.pointer_moved(on_close).redraw);
  EXPECT_EQ(input.hovered(), CaptionButton::close);
  EXPECT_FALSE(input.pointer_moved(on_close).redraw);
  EXPECT_TRUE(input.pointer_moved(CaptionHit::resize_top).redraw);
  EXPECT_EQ(input.hovered(), std::nullopt);
  input.pointer_moved(on_minimize);
  // Leaving the widget clears the hover and asks for a redraw.
  EXPECT_TRUE(input.pointer_left().redraw);
  EXPECT_EQ(input.hovered(), std::nullopt);
}

TEST(CaptionInput, AClickActsWhenPressedAndReleasedOnTheSameButton) {
  CaptionInput input;
  // A press on a button is handled and marks it both pressed and hovered.
  CaptionReaction pressed = input.button_pressed(on_close);
  EXPECT_TRUE(pressed.handled);
  EXPECT_EQ(input.pressed(), CaptionButton::close);
  EXPECT_EQ(input.hovered(), CaptionButton::close);
  // A release on the same button yields its action and clears both states.
  CaptionReaction released = input.button_released(on_close);
  EXPECT_TRUE(released.handled);
  EXPECT_EQ(released.action, CaptionButton::close);
  EXPECT_EQ(input.pressed(), std::nullopt);
  EXPECT_EQ(input.hovered(), std::nullopt);
}

TEST(CaptionInput, ReleasingOnAnotherButtonDoesNothing) {
  CaptionInput input;
  input.button_pressed(on_minimize);
  input.pointer_moved(on_maximize);
  // While a button is held, hover shows only that button: over another button it shows nothing.
  EXPECT_EQ(input.hovered(), std::nullopt);
  EXPECT_EQ(input.pressed(), CaptionButton::minimize);
  EXPECT_EQ(input.button_released(on_maximize).action, std::nullopt);
}

TEST(CaptionInput, MovingBackOntoThePressedButtonRestoresItsClick) {
  CaptionInput input;
  input.button_pressed(on_minimize);
  input.pointer_moved(off_caption);
  // Returning to the held button lights it again, and a release there clicks it.
  EXPECT_TRUE(input.pointer_moved(on_minimize).redraw);
  EXPECT_EQ(input.hovered(), CaptionButton::minimize);
  EXPECT_EQ(input.button_released(on_minimize).action, CaptionButton::minimize);
}

TEST(CaptionInput, LeavingWhilePressedKeepsThePress) {
  CaptionInput input;
  input.button_pressed(on_maximize);
  // Leaving keeps the press, and since nothing visible changes no redraw is asked for.
  EXPECT_FALSE(input.pointer_left().redraw);
  EXPECT_EQ(input.pressed(), CaptionButton::maximize);
}

TEST(CaptionInput, PressesOffTheButtonsAreLeftToOthers) {
  CaptionInput input;
  // A press on a resize edge or off the caption is not handled, so something else can take it; a
  // release with no press is not handled either.
  EXPECT_FALSE(input.button_pressed(CaptionHit::resize_top_right).handled);
  EXPECT_FALSE(input.button_pressed(off_caption).handled);
  EXPECT_FALSE(input.button_released(on_close).handled);
  EXPECT_EQ(input.pressed(), std::nullopt);
}

TEST(CaptionInput, LosingTheGrabCancelsThePress) {
  CaptionInput input;
  input.button_pressed(on_close);
  // Losing the grab clears press and hover and redraws; a second loss changes nothing.
  EXPECT_TRUE(input.grab_lost().redraw);
  EXPECT_EQ(input.pressed(), std::nullopt);
  EXPECT_EQ(input.hovered(), std::nullopt);
  EXPECT_FALSE(input.button_released(on_close).handled);
  EXPECT_FALSE(input.grab_lost().redraw);
}

TEST(CaptionInput, ASecondPressOfADoubleClickIsAPressToo) {
  CaptionInput input;
  input.button_pressed(on_maximize);
  // A second press while already pressed keeps the press, and the release still yields the action.
  input.button_pressed(on_maximize);
  EXPECT_EQ(input.button_released(on_maximize).action, CaptionButton::maximize);
}

}  // namespace
}  // namespace cadra::caption
