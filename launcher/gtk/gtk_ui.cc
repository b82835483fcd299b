#include "launcher/gtk/gtk_ui.h"

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace launcher {

namespace {

class GSourceTimer : public Timer {
 public:
  explicit GSourceTimer(guint id) : id_(id) {}
  ~GSourceTimer() override { g_source_remove(id_); }

 private:
  guint id_;
};

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

gboolean run_repeating(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_CONTINUE;
}

void delete_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// GNOME's spacing: a 24 px margin at the window's edges, 18 px between the
// status and the buttons (two groups), 12 px between the buttons.
constexpr int kWidth = 620;
constexpr int kHeight = 200;
constexpr int kMargin = 24;
constexpr int kLabelWidth = 572;
static_assert(kWidth - 2 * kMargin == kLabelWidth, "the status spans the window between its margins");
constexpr int kGroupSpacing = 18;
constexpr int kButtonSpacing = 12;
// Five buttons at the theme's size need more than the 572 px between the
// margins, so they stand in a grid of three equal columns: the three that
// open or enable something, then the log below the first and quit in the
// last column, the usual place of a window's closing action.
struct Cell {
  int column;
  int row;
};
constexpr std::array<Cell, 5> kCells = {{{0, 0}, {1, 0}, {2, 0}, {0, 1}, {2, 1}}};
static_assert(kCells.size() == std::size(kButtons), "one cell per button, in the buttons' order");

const char* button_key(Button b) {
  switch (b) {
    case Button::local:
      return "local";
    case Button::studio:
      return "studio";
    case Button::safari:
      return "safari";
    case Button::log:
      return "log";
    case Button::quit:
      break;
  }
  return "quit";
}

}  // namespace

void GtkLoop::post(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(task)), delete_task);
}

std::unique_ptr<Timer> GtkLoop::repeat(std::chrono::milliseconds interval, std::function<void()> tick) {
  const guint id = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(interval.count()), run_repeating,
                                      new std::function<void()>(std::move(tick)), delete_task);
  return std::make_unique<GSourceTimer>(id);
}

GtkView::GtkView(GtkApplication* app, Actions actions) : actions_(std::move(actions)) {
  if (const char* trace = std::getenv("QUELOR_ASSISTANT_TRACE")) trace_path_ = trace;
  window_ = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_default_size(window_, kWidth, kHeight);
  gtk_window_set_resizable(window_, FALSE);
  g_signal_connect(window_, "close-request", G_CALLBACK(on_close_request), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  if (!trace_path_.empty()) {
    g_signal_connect(window_, "realize", G_CALLBACK(on_realize), this);
    g_signal_connect(window_, "unrealize", G_CALLBACK(on_unrealize), this);
  }

  GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, kGroupSpacing);
  gtk_widget_set_margin_top(content, kMargin);
  gtk_widget_set_margin_bottom(content, kMargin);
  gtk_widget_set_margin_start(content, kMargin);
  gtk_widget_set_margin_end(content, kMargin);
  gtk_box_append(GTK_BOX(content), build_status());
  gtk_box_append(GTK_BOX(content), build_buttons());
  gtk_window_set_child(window_, content);
}

// The status reads from the top left; it takes the height the buttons
// leave, so they stay at the bottom whatever its length. Words wrap at the
// margin, and a word longer than a line (a path in an error) breaks
// between characters rather than widening the window, with no hyphen
// added that the path does not have.
GtkWidget* GtkView::build_status() {
  status_ = GTK_LABEL(gtk_label_new(""));
  gtk_label_set_wrap(status_, TRUE);
  gtk_label_set_wrap_mode(status_, PANGO_WRAP_WORD_CHAR);
  PangoAttrList* attributes = pango_attr_list_new();
  pango_attr_list_insert(attributes, pango_attr_insert_hyphens_new(FALSE));
  gtk_label_set_attributes(status_, attributes);
  pango_attr_list_unref(attributes);
  gtk_label_set_xalign(status_, 0.0f);
  gtk_label_set_yalign(status_, 0.0f);
  gtk_widget_set_size_request(GTK_WIDGET(status_), kLabelWidth, -1);
  gtk_widget_set_vexpand(GTK_WIDGET(status_), TRUE);
  return GTK_WIDGET(status_);
}

GtkWidget* GtkView::build_buttons() {
  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_column_homogeneous(GTK_GRID(grid), TRUE);
  gtk_grid_set_column_spacing(GTK_GRID(grid), kButtonSpacing);
  gtk_grid_set_row_spacing(GTK_GRID(grid), kButtonSpacing);
  gtk_widget_set_valign(grid, GTK_ALIGN_END);
  for (size_t i = 0; i < std::size(kButtons); ++i) {
    const Button b = kButtons[i];
    GtkWidget* button = gtk_button_new();
    g_object_set_data(G_OBJECT(button), "launcher-button", GINT_TO_POINTER(static_cast<int>(b)));
    g_signal_connect(button, "clicked", G_CALLBACK(on_clicked), this);
    gtk_grid_attach(GTK_GRID(grid), button, kCells[i].column, kCells[i].row, 1, 1);
    buttons_[static_cast<size_t>(b)] = GTK_BUTTON(button);
  }
  return grid;
}

GtkView::~GtkView() {
  if (frame_clock_) g_signal_handlers_disconnect_by_data(frame_clock_, this);
  if (!destroyed_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_window_destroy(window_);
  }
}

void GtkView::on_destroy(GtkWidget*, gpointer data) {
  static_cast<GtkView*>(data)->destroyed_ = true;
}

void GtkView::on_realize(GtkWidget* window, gpointer data) {
  auto* self = static_cast<GtkView*>(data);
  self->frame_clock_ = gtk_widget_get_frame_clock(window);
  g_signal_connect(self->frame_clock_, "after-paint", G_CALLBACK(on_after_paint), self);
}

void GtkView::on_unrealize(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkView*>(data);
  if (self->frame_clock_) g_signal_handlers_disconnect_by_data(self->frame_clock_, self);
  self->frame_clock_ = nullptr;
}

// The frame that showed the change has been drawn; once the X server has
// it too, a screenshot taken after reading the trace shows that state.
void GtkView::on_after_paint(GdkFrameClock*, gpointer data) {
  auto* self = static_cast<GtkView*>(data);
  if (!self->trace_pending_) return;
  self->trace_pending_ = false;
  gdk_display_sync(gtk_widget_get_display(GTK_WIDGET(self->window_)));
  self->write_trace();
}

gboolean GtkView::on_close_request(GtkWindow*, gpointer data) {
  auto* self = static_cast<GtkView*>(data);
  if (self->closing_ || self->actions_.close_requested()) {
    self->closing_ = true;
    self->write_trace();
    return FALSE;
  }
  return TRUE;  // the service is being stopped; close() answers later
}

void GtkView::on_clicked(GtkButton* button, gpointer data) {
  auto* self = static_cast<GtkView*>(data);
  const int which = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "launcher-button"));
  self->actions_.clicked(static_cast<Button>(which));
}

void GtkView::set_title(const std::string& title) {
  if (destroyed_) return;
  gtk_window_set_title(window_, title.c_str());
  changed();
}

void GtkView::set_status(const std::string& status) {
  if (destroyed_) return;
  gtk_label_set_text(status_, status.c_str());
  changed();
}

void GtkView::set_button(Button button, const std::string& title, bool enabled) {
  if (destroyed_) return;
  GtkButton* widget = buttons_[static_cast<size_t>(button)];
  gtk_button_set_label(widget, title.c_str());
  gtk_widget_set_sensitive(GTK_WIDGET(widget), enabled);
  changed();
}

void GtkView::present() {
  if (destroyed_) return;
  ++presents_;
  gtk_window_present(window_);
  changed();
}

void GtkView::close() {
  if (destroyed_) return;
  closing_ = true;
  write_trace();
  gtk_window_destroy(window_);  // the last window: the application ends
}

void GtkView::open(const std::string& uri) {
  g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, nullptr, nullptr);
}

void GtkView::changed() {
  if (trace_path_.empty()) return;
  // Traced after the next frame's layout and drawing (on_after_paint); a
  // change that draws nothing new still gets that frame.
  trace_pending_ = true;
  gtk_widget_queue_draw(GTK_WIDGET(window_));
}

void GtkView::write_trace() {
  if (trace_path_.empty() || destroyed_) return;
  nlohmann::json buttons = nlohmann::json::object();
  for (const Button b : kButtons) {
    GtkWidget* widget = GTK_WIDGET(buttons_[static_cast<size_t>(b)]);
    graphene_rect_t bounds;
    if (!gtk_widget_compute_bounds(widget, GTK_WIDGET(window_), &bounds)) graphene_rect_init(&bounds, 0, 0, 0, 0);
    const char* label = gtk_button_get_label(GTK_BUTTON(widget));
    buttons[button_key(b)] = {{"title", label ? label : ""},
                              {"enabled", static_cast<bool>(gtk_widget_get_sensitive(widget))},
                              {"x", bounds.origin.x},
                              {"y", bounds.origin.y},
                              {"width", bounds.size.width},
                              {"height", bounds.size.height}};
  }
  const char* title = gtk_window_get_title(window_);
  const nlohmann::json line = {{"title", title ? title : ""},
                               {"status", gtk_label_get_text(status_)},
                               {"buttons", buttons},
                               {"presents", presents_},
                               {"mapped", static_cast<bool>(gtk_widget_get_mapped(GTK_WIDGET(window_)))},
                               {"close", closing_}};
  std::ofstream(trace_path_, std::ios::app) << line.dump() << '\n';
}

}  // namespace launcher
