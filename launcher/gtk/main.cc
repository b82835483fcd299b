// quelor-assistant: the launcher window. One instance per session: a
// second start hands its arguments (launch links) to the running one.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "launcher/core/assistant.h"
#include "launcher/gtk/gtk_ui.h"

namespace {

namespace fs = std::filesystem;
using launcher::Assistant;
using launcher::Button;

struct Launcher {
  std::shared_ptr<launcher::GtkLoop> loop = std::make_shared<launcher::GtkLoop>();
  std::shared_ptr<launcher::GtkView> view;
  std::shared_ptr<Assistant> assistant;
};

// The bundle holds this executable as Contents/MacOS/quelor-assistant.
fs::path bundle_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return exe.parent_path().parent_path().parent_path();
}

// The quit button, Ctrl+Q, SIGINT and SIGTERM: the core decides; a window
// that may close now is closed.
void quit(Launcher& l) {
  if (!l.assistant) return;
  if (l.assistant->should_terminate() == Assistant::Reply::now) l.view->close();
}

void clicked(Launcher& l, Button b) {
  switch (b) {
    case Button::local:
      l.assistant->open_local_workspace();
      break;
    case Button::studio:
      l.assistant->open_studio();
      break;
    case Button::safari:
      l.assistant->enable_safari();
      break;
    case Button::log:
      l.assistant->open_log();
      break;
    case Button::quit:
      quit(l);
      break;
  }
}

gboolean on_signal(gpointer data) {
  quit(*static_cast<Launcher*>(data));
  return G_SOURCE_CONTINUE;
}

void start(GtkApplication* app, Launcher& l) {
  l.view = std::make_shared<launcher::GtkView>(
      app, launcher::GtkView::Actions{[&l](Button b) { clicked(l, b); },
                                      [&l] { return l.assistant->close_requested(); }});
  l.assistant = Assistant::create(launcher::Config::defaults(bundle_dir(), g_get_home_dir()), l.view, l.loop);
  l.assistant->did_finish_launching();
}

int on_command_line(GApplication* app, GApplicationCommandLine* command_line, gpointer data) {
  auto& l = *static_cast<Launcher*>(data);
  if (!l.assistant) start(GTK_APPLICATION(app), l);
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> links;
  for (int i = 1; i < argc; ++i) links.emplace_back(argv[i]);
  g_strfreev(argv);
  l.assistant->open_links(links);
  return 0;
}

// The window is a label and five buttons, drawn well in software. Without
// a GL driver the launcher starts about 60 ms sooner, ends sooner and holds
// a third of the memory (measured under Xvfb, where the driver is a
// software one with a thread per core). GDK reads the switch while GTK
// starts up; it is taken out of the environment again afterwards, so the
// service and whatever the launcher opens do not inherit it. A GDK_DEBUG
// set by the user is left alone.
bool disable_gl() {
  if (g_getenv("GDK_DEBUG") != nullptr) return false;
  return g_setenv("GDK_DEBUG", "gl-disable", TRUE);
}

void started_up(GApplication*, gpointer gl_disabled) {
  if (*static_cast<bool*>(gl_disabled)) g_unsetenv("GDK_DEBUG");
}

}  // namespace

int main(int argc, char** argv) {
  Launcher l;
  bool gl_disabled = disable_gl();
  GtkApplication* app = gtk_application_new("example.quelor.studio.Assistant", G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(app, "startup", G_CALLBACK(started_up), &gl_disabled);
  g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), &l);

  GSimpleAction* quit_action = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit_action, "activate",
                   G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) { quit(*static_cast<Launcher*>(data)); }),
                   &l);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(quit_action));
  g_object_unref(quit_action);
  const char* quit_accels[] = {"<Control>q", nullptr};
  gtk_application_set_accels_for_action(app, "app.quit", quit_accels);
  g_unix_signal_add(SIGINT, on_signal, &l);
  g_unix_signal_add(SIGTERM, on_signal, &l);

  const int status = g_application_run(G_APPLICATION(app), argc, argv);
  l.assistant.reset();
  l.view.reset();
  g_object_unref(app);
  return status;
}
