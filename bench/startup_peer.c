/* The start-up benchmark's bare peer: a plain WebKitGTK window of a given size that loads one
 * address, trusting the test site's certificate as the program under test does (the first
 * load fails on the unknown root; the certificate is checked against the given root,
 * allowed for its host, and the address loaded again).
 *
 *   bench_startup_peer URL WIDTH HEIGHT CA.pem      the window is titled "Startup peer" */
#include <gtk/gtk.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static GTlsCertificate* root;

static gboolean on_tls_errors(WebKitWebView* view, gchar* uri, GTlsCertificate* cert, GTlsCertificateFlags flags,
                              gpointer unused) {
  (void)flags;
  (void)unused;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, NULL);
  const char* host = parsed ? g_uri_get_host(parsed) : NULL;
  gboolean handled = FALSE;
  if (host && root) {
    GSocketConnectable* id = g_network_address_new(host, 443);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GTlsCertificateFlags problems = g_tls_certificate_verify(cert, id, root);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(id);
    if (problems == 0) {
      webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), cert, host);
      webkit_web_view_load_uri(view, uri);
      handled = TRUE;
    }
  }
  if (parsed) g_uri_unref(parsed);
  return handled;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s URL WIDTH HEIGHT CA.pem\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  GError* err = NULL;
  root = g_tls_certificate_new_from_file(argv[4], &err);
  if (!root) {
    fprintf(stderr, "%s\n", err->message);
    return 2;
  }
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), NULL);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "Startup peer");
  gtk_window_set_default_size(GTK_WINDOW(win), atoi(argv[2]), atoi(argv[3]));
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(view, argv[1]);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
