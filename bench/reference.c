// The least program that does the launcher's job with the same engine, to
// measure Quenwick against: a 640x480 window with a WebKit view that loads a
// page, waits a given time after the first completed load, starts the game and
// ends. With a display time of 0 it loads no page: it shows the window and
// starts the game at once, so it pays only for having WebKit linked in.
//
//   reference URL DISPLAY_MS GAME
//
// Like the launcher it writes nothing to disk: the web view gets an
// ephemeral data manager.

#include <gtk/gtk.h>
#include <spawn.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

extern char** environ;

static const char* game;
static guint display_ms;
static gboolean loaded;
static int status;

static void StartGame(void) {
  pid_t pid;
  char* game_argv[] = {(char*)game, NULL};
  if (posix_spawn(&pid, game, NULL, NULL, game_argv, environ) != 0) status = 1;
}

static gboolean OnDisplayOver(gpointer data) {
  (void)data;
  StartGame();
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED || loaded) return;
  loaded = TRUE;
  g_timeout_add(display_ms, OnDisplayOver, NULL);
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: reference URL DISPLAY_MS GAME\n");
    return 2;
  }
  const char* url = argv[1];
  display_ms = (guint)strtoul(argv[2], NULL, 10);
  game = argv[3];
  gtk_init(&argc, &argv);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Reference");
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);

  if (display_ms == 0) {
    StartGame();
    gtk_widget_show(window);
    gdk_display_flush(gdk_display_get_default());
    return status;
  }

  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, NULL));
  g_object_unref(context);
  g_object_unref(manager);
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);

  gtk_main();
  return status;
}
