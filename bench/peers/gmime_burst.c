/* Peer harness: GMime 3. For each message file: parse it, read every header
 * field, and write the decoded content of every leaf part to a file of its
 * own in OUTDIR (named <message>.<n>).  Usage: gmime_burst OUTDIR FILE... */
#include <gmime/gmime.h>
#include <stdio.h>
#include <string.h>

/* Walks each parsed message and numbers its output files through one shared struct walk, which
   main sets up afresh per message and leaf advances. A message whose top is a single part goes
   straight to leaf; any other goes through the library's foreach, with leaf as the callback. */
struct walk {
  const char *outdir;
  const char *base;
  int n;
};

static void touch_headers(GMimeObject *obj) {
  GMimeHeaderList *list = g_mime_object_get_header_list(obj);
  int count = g_mime_header_list_get_count(list);
  for (int i = 0; i < count; i++) {
    GMimeHeader *h = g_mime_header_list_get_header_at(list, i);
    (void)g_mime_header_get_name(h);
    (void)g_mime_header_get_value(h);
  }
}

static void leaf(GMimeObject *parent, GMimeObject *part, gpointer data) {
  (void)parent;
  struct walk *w = data;
  touch_headers(part);
  if (!GMIME_IS_PART(part)) return;
  GMimeDataWrapper *content = g_mime_part_get_content(GMIME_PART(part));
  if (!content) return;
  char path[4096];
  /* The count rises before it is used, so names start at .1; a part without content has already
     returned and takes no number. */
  snprintf(path, sizeof path, "%s/%s.%d", w->outdir, w->base, ++w->n);
  FILE *f = fopen(path, "wb");
  if (!f) return;
  GMimeStream *out = g_mime_stream_file_new(f); /* owns f */
  g_mime_data_wrapper_write_to_stream(content, out);
  g_mime_stream_flush(out);
  g_object_unref(out);
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: gmime_burst OUTDIR FILE...\n");
    return 2;
  }
  g_mime_init();
  for (int i = 2; i < argc; i++) {
    FILE *f = fopen(argv[i], "rb");
    if (!f) continue;
    GMimeStream *stream = g_mime_stream_file_new(f);
    GMimeParser *parser = g_mime_parser_new_with_stream(stream);
    /* The parser holds its own reference to the stream, so this one can go now. */
    g_object_unref(stream);
    GMimeMessage *msg = g_mime_parser_construct_message(parser, NULL);
    g_object_unref(parser);
    if (!msg) continue;
    const char *base = strrchr(argv[i], '/');
    /* For mail/in.eml the base is in.eml, which gives in.eml.1, in.eml.2 and so on. */
    struct walk w = {argv[1], base ? base + 1 : argv[i], 0};
    touch_headers(GMIME_OBJECT(msg));
    GMimeObject *top = g_mime_message_get_mime_part(msg);
    if (top && GMIME_IS_PART(top))
      leaf(NULL, top, &w);
    else
      g_mime_message_foreach(msg, leaf, &w);
    /* The message owns top, so this one release covers both. */
    g_object_unref(msg);
  }
  g_mime_shutdown();
  return 0;
}
