// The demo's stand-in for a game: a window that says it was started, and from
// where, then goes away by itself after a few seconds.

#include <gtk/gtk.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  char cwd[PATH_MAX] = "?";
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  std::printf("demo game: started as %s in %s\n", argc > 0 ? argv[0] : "?", cwd);
  std::fflush(stdout);
  gtk_init(&argc, &argv);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Demo game");
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 200);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  const std::string text = "The game is running.\n\nStarted by Quenwick in\n" + std::string(cwd);
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_container_add(GTK_CONTAINER(window), label);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_timeout_add_seconds(
      5,
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
