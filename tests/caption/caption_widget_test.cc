// The caption widget in a real GTK window. Without a display the test starts
// its own virtual X server (Xvfb), so it runs the same on a desktop, a
// server and in CI.
#include "caption/gtk/caption_widget.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "caption/caption_colors.h"

// GTK, GLib and D-Bus keep a few allocations for the life of the process;
// the leak checker of sanitizer builds must not count them against us.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgtk-3.so\nleak:libgdk-3.so\n"
         "leak:libfontconfig.so\n";
}

namespace cadra::caption {
namespace {

class VirtualDisplay : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) start_xvfb();
    // No accessibility bus: the test needs none, and it would start one.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ready_ = gtk_init_check(nullptr, nullptr);
  }
  void TearDown() override {
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
  }
  static bool ready() { return ready_; }

 private:
  void start_xvfb() {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    server_ = ::fork();
    if (server_ == 0) {
      ::close(pipe_fds[0]);
      std::string fd = std::to_string(pipe_fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    std::string number;
    char c;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(pipe_fds[0]);
    if (!number.empty()) ::setenv("DISPLAY", (":" + number).c_str(), 1);
  }

  pid_t server_ = -1;
  static inline bool ready_ = false;
};

const auto* const display = ::testing::AddGlobalTestEnvironment(new VirtualDisplay);

constexpr CaptionColors dark{{0x01, 0x04, 0x09}, {0xe6, 0xed, 0xf3}};

class CaptionWidgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!VirtualDisplay::ready()) GTEST_SKIP() << "no display";
    set_caption_colors(dark);
    window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_default_size(window, 1024, 768);
    container = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(window), container);
    install_caption_widget(window, fixed_caption_container(container),
                           {[this] { actions.push_back("minimize"); }, [this] { actions.push_back("maximize"); },
                            [this] { on_close(); }, [this] { actions.push_back("focus"); }, [] { return 8u; }});
    gtk_widget_show_all(GTK_WIDGET(window));
    GList* children = gtk_container_get_children(GTK_CONTAINER(container));
    ASSERT_EQ(g_list_length(children), 2u);
    band = GTK_WIDGET(g_list_nth_data(children, 0));
    buttons = GTK_WIDGET(g_list_nth_data(children, 1));
    g_list_free(children);
    settle([this] {
      GtkAllocation a;
      gtk_widget_get_allocation(buttons, &a);
      return a.x == 886 && a.width == 138;
    });
    // Showing the window may already have given it the focus.
    actions.clear();
  }
  void TearDown() override {
    if (window) gtk_widget_destroy(GTK_WIDGET(window));
  }

  template <class Done>
  void settle(Done done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < deadline) gtk_main_iteration_do(FALSE);
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }

  GtkAllocation allocation(GtkWidget* widget) {
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    return a;
  }

  void send(GtkWidget* widget, GdkEventType type, double x, double y) {
    GdkEvent* event = gdk_event_new(type);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
    gdk_event_set_device(event, gdk_seat_get_pointer(seat));
    if (type == GDK_MOTION_NOTIFY) {
      event->motion.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
      event->motion.x = x;
      event->motion.y = y;
    } else {
      event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
      event->button.x = x;
      event->button.y = y;
      event->button.button = GDK_BUTTON_PRIMARY;
    }
    gtk_widget_event(widget, event);
    gdk_event_free(event);
  }
  void click(double press_x, double release_x) {
    send(buttons, GDK_BUTTON_PRESS, press_x, 20);
    send(buttons, GDK_MOTION_NOTIFY, release_x, 20);
    send(buttons, GDK_BUTTON_RELEASE, release_x, 20);
  }

  // The colour of one pixel of the buttons as they paint now.
  Rgb pixel(int x, int y) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 138, 41);
    cairo_t* cr = cairo_create(surface);
    gtk_widget_draw(buttons, cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    const uint32_t value = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(surface) +
                                                       y * cairo_image_surface_get_stride(surface))[x];
    cairo_surface_destroy(surface);
    return Rgb{static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  }

  GtkWindow* window = nullptr;
  GtkWidget* container = nullptr;
  GtkWidget* band = nullptr;
  GtkWidget* buttons = nullptr;
  std::vector<std::string> actions;
  std::function<void()> on_close = [this] { actions.push_back("close"); };
};

TEST_F(CaptionWidgetTest, ButtonsSitAtTheRightEndAndTheBandAlongTheTop) {
  GtkAllocation b = allocation(buttons);
  EXPECT_EQ(b.x, 886);
  EXPECT_EQ(b.y, 0);
  EXPECT_EQ(b.width, 138);
  EXPECT_EQ(b.height, 41);
  GtkAllocation top = allocation(band);
  EXPECT_EQ(top.x, 0);
  EXPECT_EQ(top.width, 886);
  EXPECT_EQ(top.height, 8);
}

TEST_F(CaptionWidgetTest, AClickActsOnlyWhenPressedAndReleasedOnOneButton) {
  click(10, 10);
  click(60, 60);
  click(100, 100);
  EXPECT_EQ(actions, (std::vector<std::string>{"minimize", "maximize", "close"}));
  actions.clear();
  click(10, 60);
  EXPECT_TRUE(actions.empty());
}

TEST_F(CaptionWidgetTest, PaintsTheStripColourAndTheRedOfAHoveredClose) {
  EXPECT_EQ(pixel(2, 30), dark.background);
  EXPECT_EQ(pixel(94, 30), dark.background);
  send(buttons, GDK_MOTION_NOTIFY, 100, 20);
  EXPECT_EQ(pixel(94, 30), (Rgb{0xc4, 0x2b, 0x1c}));
  // The cross of the close glyph meets in the middle of its em square; its
  // edges are smoothed, so the pixel there is white or nearly so.
  Rgb centre = pixel(92 + 13 + 10, 10 + 10);
  EXPECT_GE(std::min({centre.red, centre.green, centre.blue}), 0xf0);
}

TEST_F(CaptionWidgetTest, TheWindowsFocusGoesOnToTheSelectedTab) {
  GdkEvent* focus = gdk_event_new(GDK_FOCUS_CHANGE);
  focus->focus_change.in = TRUE;
  focus->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
  gtk_widget_send_focus_change(GTK_WIDGET(window), focus);
  gdk_event_free(focus);
  EXPECT_EQ(actions, std::vector<std::string>{"focus"});
}

// The close action takes the window down while the release is still being
// handled: nothing may touch the caption afterwards.
TEST_F(CaptionWidgetTest, ClosingFromTheCloseButtonDestroysTheWindowCleanly) {
  on_close = [this] {
    GtkWidget* closing = GTK_WIDGET(window);
    window = nullptr;
    gtk_widget_destroy(closing);
  };
  click(100, 100);
  EXPECT_EQ(window, nullptr);
  settle([] { return true; });
}

}  // namespace
}  // namespace cadra::caption
