/* The bare peer of the bridge benchmark: a plain WebKitGTK program that serves one page on
 * its own scheme and answers the page's fetch POSTs on a second, secure and CORS-enabled
 * scheme from a GLib thread pool, each request finished back on the main thread, as
 * WebKitGTK requires. It keeps put bodies in memory and answers gets with them.
 *
 *   bench_bridge_peer [--memory-stream] PAGE.html
 *                                   serves PAGE.html at peer://localhost/ and prints the text
 *                                   the page POSTs to peer-ipc://localhost/__report, then ends.
 *
 * Commands: mw_cache_put (raw body, key in the percent-encoded JSON of x-tq-meta) answers
 * "null"; mw_cache_get (JSON {"url": key}) answers as our cache does: meta length (4 bytes
 * LE), the meta JSON, the body; inline answers "null" on
 * the main thread without the pool.
 *
 * Bodies go to WebKit as the program under test sends them: pieces of at most 3840 bytes (one
 * of WebKit's plain IPC messages; a larger one travels through a shared-memory file of its
 * own), each read answered at once in the reader's own turn, a few dozen deep at most. A
 * plain memory stream (8 KiB reads, each answered in a later turn) is what it replaced, and
 * is there with --memory-stream for comparison. */
#include <libsoup/soup.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static char* page_html;
static gsize page_len;
static GThreadPool* pool;
static GHashTable* store; /* key -> GBytes */
static GMutex store_lock;
static int exit_code = 1;
static gboolean memory_stream = FALSE;

/* The body stream: a GBytes handed out in pieces, each read answered at once. */
enum { PIECE = 3840, NESTED_READS = 32 };

typedef struct {
  GInputStream parent;
  GBytes* bytes;
  gsize at;
  int depth;
} PieceStream;
typedef struct {
  GInputStreamClass parent_class;
} PieceStreamClass;

G_DEFINE_TYPE(PieceStream, piece_stream, G_TYPE_INPUT_STREAM)

static gssize piece_take(PieceStream* s, void* buffer, gsize count) {
  gsize size = 0;
  const guint8* data = g_bytes_get_data(s->bytes, &size);
  gsize n = size - s->at;
  if (n > count) n = count;
  if (n > PIECE) n = PIECE;
  memcpy(buffer, data + s->at, n);
  s->at += n;
  return (gssize)n;
}

static gssize piece_read(GInputStream* stream, void* buffer, gsize count, GCancellable* c, GError** e) {
  (void)c;
  (void)e;
  return piece_take((PieceStream*)stream, buffer, count);
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
/* GTask would put off an answer made in the caller's turn; a simple result can give it now. */
static void piece_read_async(GInputStream* stream, void* buffer, gsize count, int priority, GCancellable* cancellable,
                             GAsyncReadyCallback callback, gpointer data) {
  (void)priority;
  PieceStream* s = (PieceStream*)stream;
  GSimpleAsyncResult* r = g_simple_async_result_new(G_OBJECT(stream), callback, data, piece_read_async);
  GError* error = NULL;
  if (g_cancellable_set_error_if_cancelled(cancellable, &error))
    g_simple_async_result_take_error(r, error);
  else
    g_simple_async_result_set_op_res_gssize(r, piece_take(s, buffer, count));
  if (s->depth < NESTED_READS) {
    s->depth++;
    g_simple_async_result_complete(r);
    s->depth--;
  } else {
    g_simple_async_result_complete_in_idle(r);
  }
  g_object_unref(r);
}

static gssize piece_read_finish(GInputStream* stream, GAsyncResult* result, GError** error) {
  (void)stream;
  GSimpleAsyncResult* r = G_SIMPLE_ASYNC_RESULT(result);
  if (g_simple_async_result_propagate_error(r, error)) return -1;
  return g_simple_async_result_get_op_res_gssize(r);
}
G_GNUC_END_IGNORE_DEPRECATIONS

static void piece_stream_finalize(GObject* o) {
  g_bytes_unref(((PieceStream*)o)->bytes);
  G_OBJECT_CLASS(piece_stream_parent_class)->finalize(o);
}

static void piece_stream_init(PieceStream* s) {
  s->bytes = NULL;
  s->at = 0;
  s->depth = 0;
}

static void piece_stream_class_init(PieceStreamClass* k) {
  G_OBJECT_CLASS(k)->finalize = piece_stream_finalize;
  GInputStreamClass* in = G_INPUT_STREAM_CLASS(k);
  in->read_fn = piece_read;
  in->read_async = piece_read_async;
  in->read_finish = piece_read_finish;
}

static GInputStream* body_stream(GBytes* bytes) {
  if (memory_stream) return g_memory_input_stream_new_from_bytes(bytes);
  PieceStream* s = g_object_new(piece_stream_get_type(), NULL);
  s->bytes = g_bytes_ref(bytes);
  return G_INPUT_STREAM(s);
}

typedef struct {
  WebKitURISchemeRequest* req;
  char* command;
  char* origin;
  char* meta;
  GBytes* body;
  /* the answer */
  int status;
  const char* type;
  GBytes* out;
} Job;

static void finish(WebKitURISchemeRequest* req, int status, const char* type, GBytes* bytes, const char* origin) {
  GInputStream* stream = body_stream(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, (gint64)g_bytes_get_size(bytes));
  webkit_uri_scheme_response_set_status(resp, status, NULL);
  if (type) webkit_uri_scheme_response_set_content_type(resp, type);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (origin && *origin) {
    soup_message_headers_append(h, "Access-Control-Allow-Origin", origin);
    soup_message_headers_append(h, "Access-Control-Allow-Methods", "POST, OPTIONS");
    soup_message_headers_append(h, "Access-Control-Allow-Headers", "*");
    soup_message_headers_append(h, "Access-Control-Max-Age", "600");
    soup_message_headers_append(h, "Vary", "Origin");
  }
  if (type) soup_message_headers_append(h, "Content-Type", type);
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

/* The value of "url" in a small JSON object, or NULL. */
static char* url_member(const char* json) {
  const char* p = json ? strstr(json, "\"url\"") : NULL;
  if (!p) return NULL;
  p = strchr(p + 5, '"');
  if (!p) return NULL;
  const char* end = strchr(p + 1, '"');
  return end ? g_strndup(p + 1, (gsize)(end - p - 1)) : NULL;
}

static gboolean finish_on_main(gpointer data) {
  Job* j = data;
  finish(j->req, j->status, j->type, j->out, j->origin);
  g_object_unref(j->req);
  g_bytes_unref(j->out);
  if (j->body) g_bytes_unref(j->body);
  g_free(j->command);
  g_free(j->origin);
  g_free(j->meta);
  g_free(j);
  return G_SOURCE_REMOVE;
}

static void run_job(gpointer data, gpointer unused) {
  (void)unused;
  Job* j = data;
  j->status = 400;
  j->type = "text/plain; charset=utf-8";
  j->out = NULL;
  if (strcmp(j->command, "mw_cache_put") == 0) {
    char* decoded = j->meta ? g_uri_unescape_string(j->meta, NULL) : NULL;
    char* key = url_member(decoded);
    if (key) {
      /* Kept in the form a get answers: meta length (4 bytes LE), meta JSON, body. */
      guint32 n = (guint32)strlen(decoded);
      guint8 len[4] = {(guint8)n, (guint8)(n >> 8), (guint8)(n >> 16), (guint8)(n >> 24)};
      GByteArray* answer = g_byte_array_sized_new(4 + n + (guint)g_bytes_get_size(j->body));
      g_byte_array_append(answer, len, 4);
      g_byte_array_append(answer, (const guint8*)decoded, n);
      g_byte_array_append(answer, g_bytes_get_data(j->body, NULL), (guint)g_bytes_get_size(j->body));
      g_mutex_lock(&store_lock);
      g_hash_table_replace(store, key, g_byte_array_free_to_bytes(answer));
      g_mutex_unlock(&store_lock);
      j->status = 200;
      j->type = "application/json";
      j->out = g_bytes_new_static("null", 4);
    }
    g_free(decoded);
  } else if (strcmp(j->command, "mw_cache_get") == 0) {
    gsize n = 0;
    char* text = g_strndup(g_bytes_get_data(j->body, &n), g_bytes_get_size(j->body));
    char* key = url_member(text);
    GBytes* found = NULL;
    if (key) {
      g_mutex_lock(&store_lock);
      GBytes* b = g_hash_table_lookup(store, key);
      /* A copy, as a reply built from a file or a cache would be. */
      if (b) found = g_bytes_new(g_bytes_get_data(b, NULL), g_bytes_get_size(b));
      g_mutex_unlock(&store_lock);
    }
    j->status = 200;
    j->type = "application/octet-stream";
    j->out = found ? found : g_bytes_new_static("", 0);
    g_free(key);
    g_free(text);
  }
  if (!j->out) j->out = g_bytes_new_static("no such command", 15);
  g_idle_add_full(G_PRIORITY_DEFAULT, finish_on_main, j, NULL);
}

static GBytes* read_body(WebKitURISchemeRequest* req) {
  GByteArray* all = g_byte_array_new();
  GInputStream* body = webkit_uri_scheme_request_get_http_body(req);
  if (body) {
    guint8 buf[65536];
    for (;;) {
      gssize n = g_input_stream_read(body, buf, sizeof buf, NULL, NULL);
      if (n <= 0) break;
      g_byte_array_append(all, buf, (guint)n);
    }
    g_object_unref(body);
  }
  return g_byte_array_free_to_bytes(all);
}

static void serve_page(WebKitURISchemeRequest* req, gpointer unused) {
  (void)unused;
  GBytes* b = g_bytes_new_static(page_html, page_len);
  finish(req, 200, "text/html", b, NULL);
  g_bytes_unref(b);
}

static void serve_call(WebKitURISchemeRequest* req, gpointer unused) {
  (void)unused;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(req);
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  const char* path = webkit_uri_scheme_request_get_path(req);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : NULL;
  if (method && strcmp(method, "OPTIONS") == 0) {
    GBytes* none = g_bytes_new_static("", 0);
    finish(req, 204, NULL, none, origin);
    g_bytes_unref(none);
    return;
  }
  if (path && *path == '/') path++;
  GBytes* body = read_body(req);
  if (path && strcmp(path, "__report") == 0) {
    fwrite(g_bytes_get_data(body, NULL), 1, g_bytes_get_size(body), stdout);
    fputc('\n', stdout);
    fflush(stdout);
    GBytes* none = g_bytes_new_static("null", 4);
    finish(req, 200, "application/json", none, origin);
    g_bytes_unref(none);
    g_bytes_unref(body);
    exit_code = 0;
    gtk_main_quit();
    return;
  }
  if (path && strcmp(path, "inline") == 0) {
    GBytes* none = g_bytes_new_static("null", 4);
    finish(req, 200, "application/json", none, origin);
    g_bytes_unref(none);
    g_bytes_unref(body);
    return;
  }
  Job* j = g_new0(Job, 1);
  j->req = g_object_ref(req);
  j->command = g_strdup(path ? path : "");
  j->origin = g_strdup(origin ? origin : "");
  const char* meta = headers ? soup_message_headers_get_one(headers, "x-tq-meta") : NULL;
  j->meta = meta ? g_strdup(meta) : NULL;
  j->body = body;
  g_thread_pool_push(pool, j, NULL);
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--memory-stream") == 0) {
    memory_stream = TRUE;
    argv[1] = argv[2];
    argc = 2;
  }
  if (argc != 2) {
    fprintf(stderr, "usage: %s [--memory-stream] PAGE.html\n", argv[0]);
    return 2;
  }
  GError* err = NULL;
  if (!g_file_get_contents(argv[1], &page_html, &page_len, &err)) {
    fprintf(stderr, "%s\n", err->message);
    return 2;
  }
  gtk_init(&argc, &argv);
  store = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, (GDestroyNotify)g_bytes_unref);
  pool = g_thread_pool_new(run_job, NULL, (gint)g_get_num_processors(), FALSE, NULL);

  WebKitWebContext* ctx = webkit_web_context_new();
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  const char* schemes[] = {"peer", "peer-ipc"};
  for (int i = 0; i < 2; i++) {
    webkit_security_manager_register_uri_scheme_as_secure(sec, schemes[i]);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, schemes[i]);
  }
  webkit_web_context_register_uri_scheme(ctx, "peer", serve_page, NULL, NULL);
  webkit_web_context_register_uri_scheme(ctx, "peer-ipc", serve_call, NULL, NULL);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(ctx));
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 800, 600);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(view, "peer://localhost/index.html");
  gtk_widget_show_all(win);
  gtk_main();
  return exit_code;
}
