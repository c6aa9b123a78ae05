// The floor of the direct road: GTK alone, no WebKit linked. It shows a
// 640x480 window, starts the game and ends, in the order the reference does.
//
//   gtk_floor GAME

#include <gtk/gtk.h>
#include <spawn.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: gtk_floor GAME\n");
    return 2;
  }
  const char* game = argv[1];
  gtk_init(&argc, &argv);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);

  pid_t pid;
  char* game_argv[] = {(char*)game, NULL};
  if (posix_spawn(&pid, game, NULL, NULL, game_argv, environ) != 0) return 1;
  gtk_widget_show(window);
  gdk_display_flush(gdk_display_get_default());
  return 0;
}
