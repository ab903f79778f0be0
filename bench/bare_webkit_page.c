/* The baseline of the first-paint benchmark: a bare WebKitGTK window of the
 * program's size showing the start page's markup and style, whose script
 * reports at once. Prints the milliseconds from main() to that report, the
 * way the program counts its own first paint, and exits.
 *   bare_webkit_page <index.html> <app.css> */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <stdio.h>
#include <string.h>

static gint64 started_us;

static void on_paint(WebKitUserContentManager *manager, WebKitJavascriptResult *result, gpointer data) {
    (void)manager;
    (void)result;
    (void)data;
    printf("%lld\n", (long long)((g_get_monotonic_time() - started_us) / 1000));
    fflush(stdout);
    gtk_main_quit();
}

static gchar *replace_all(const gchar *text, const gchar *what, const gchar *with) {
    gchar **parts = g_strsplit(text, what, -1);
    gchar *out = g_strjoinv(with, parts);
    g_strfreev(parts);
    return out;
}

int main(int argc, char **argv) {
    started_us = g_get_monotonic_time();
    if (argc != 3) {
        fprintf(stderr, "usage: bare_webkit_page <index.html> <app.css>\n");
        return 2;
    }
    gchar *html = NULL, *css = NULL;
    if (!g_file_get_contents(argv[1], &html, NULL, NULL) || !g_file_get_contents(argv[2], &css, NULL, NULL)) {
        fprintf(stderr, "bare_webkit_page: cannot read the page\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    /* The same markup and style, with a script that reports at once. */
    gchar *style = g_strconcat("<style>", css, "</style>", NULL);
    gchar *step1 = replace_all(html, "<link rel=\"stylesheet\" href=\"/app.css\">", style);
    gchar *page = replace_all(step1, "<script type=\"module\" src=\"/main.js\"></script>",
                              "<script type=\"module\">window.webkit.messageHandlers.paint.postMessage('');</script>");

    WebKitUserContentManager *manager = webkit_user_content_manager_new();
    g_signal_connect(manager, "script-message-received::paint", G_CALLBACK(on_paint), NULL);
    webkit_user_content_manager_register_script_message_handler(manager, "paint");
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    gtk_window_set_title(GTK_WINDOW(window), "bare");
    GtkWidget *view = webkit_web_view_new_with_user_content_manager(manager);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    g_free(page);
    g_free(step1);
    g_free(style);
    g_free(css);
    g_free(html);
    return 0;
}
