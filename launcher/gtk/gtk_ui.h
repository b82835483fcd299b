// The GTK 4 side of the launcher: the main loop on GLib and the window as
// the core's view. No decisions here; every text and state comes from the
// core (launcher::Assistant).
//
// Threads: GtkLoop::post may be called from any thread (it adds an idle
// source to the default main context); everything else runs on the main
// thread.
#pragma once

#include <gtk/gtk.h>

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "launcher/core/ui.h"

namespace launcher {

class GtkLoop : public Loop {
 public:
  void post(std::function<void()> task) override;
  std::unique_ptr<Timer> repeat(std::chrono::milliseconds interval, std::function<void()> tick) override;
  Clock::time_point now() override { return Clock::now(); }
};

// The window: a wrapping status label above a grid of five buttons. With
// QUELOR_ASSISTANT_TRACE set, every change appends one JSON line to that
// file, written once the window has been laid out and drawn with it (button
// bounds are real, a screenshot shows it).
class GtkView : public View {
 public:
  struct Actions {
    std::function<void(Button)> clicked;
    // The window's close request: true when it may close now.
    std::function<bool()> close_requested;
  };
  GtkView(GtkApplication* app, Actions actions);
  ~GtkView() override;
  GtkView(const GtkView&) = delete;
  GtkView& operator=(const GtkView&) = delete;

  void set_title(const std::string& title) override;
  void set_status(const std::string& status) override;
  void set_button(Button button, const std::string& title, bool enabled) override;
  void present() override;
  void close() override;
  void open(const std::string& uri) override;

 private:
  static gboolean on_close_request(GtkWindow*, gpointer self);
  static void on_clicked(GtkButton* button, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_realize(GtkWidget* window, gpointer self);
  static void on_unrealize(GtkWidget*, gpointer self);
  static void on_after_paint(GdkFrameClock*, gpointer self);
  GtkWidget* build_status();
  GtkWidget* build_buttons();
  void changed();
  void write_trace();

  Actions actions_;
  GtkWindow* window_;
  GtkLabel* status_;
  std::array<GtkButton*, 5> buttons_{};
  bool closing_ = false;
  bool destroyed_ = false;  // the widgets are gone: nothing may touch them
  int presents_ = 0;
  std::string trace_path_;
  bool trace_pending_ = false;  // a change not yet traced
  GdkFrameClock* frame_clock_ = nullptr;  // the window's, while realized and tracing
};

}  // namespace launcher
