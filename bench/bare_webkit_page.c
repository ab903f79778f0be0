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
static gboolean stay_open;

static void on_paint(WebKitUserContentManager *manager, WebKitJavascriptResult *result, gpointer data) {
    (void)manager;
    (void)result;
    (void)data;
    printf("%lld\n", (long long)((g_get_monotonic_time() - started_us) / 1000));
    fflush(stdout);
    if (!stay_open) gtk_main_quit();
}

/* The page's own scripts and style sheets, whatever the build named them. */
static gchar *strip(const gchar *text, const gchar *pattern) {
    GRegex *re = g_regex_new(pattern, G_REGEX_CASELESS | G_REGEX_DOTALL, 0, NULL);
    gchar *out = g_regex_replace_literal(re, text, -1, 0, "", 0, NULL);
    g_regex_unref(re);
    return out;
}

int main(int argc, char **argv) {
    started_us = g_get_monotonic_time();
    if (argc != 3 && !(argc == 4 && strcmp(argv[3], "--stay") == 0)) {
        fprintf(stderr, "usage: bare_webkit_page <index.html> <app.css> [--stay]\n");
        return 2;
    }
    stay_open = argc == 4;
    gchar *html = NULL, *css = NULL;
    if (!g_file_get_contents(argv[1], &html, NULL, NULL) || !g_file_get_contents(argv[2], &css, NULL, NULL)) {
        fprintf(stderr, "bare_webkit_page: cannot read the page\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    /* The same markup and style, with a script that reports at once. */
    gchar *no_scripts = strip(html, "<script\\b[^>]*>.*?</script>");
    gchar *step1 = strip(no_scripts, "<link\\b[^>]*rel=\"(stylesheet|modulepreload|preload)\"[^>]*>");
    gchar *page = g_strconcat(step1, "<style>", css, "</style>",
                              "<script type=\"module\">window.webkit.messageHandlers.paint.postMessage('');</script>",
                              NULL);
    g_free(no_scripts);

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
    g_free(css);
    g_free(html);
    return 0;
}
