/* Reference reading of mail files with GMime, the test peer beside Python's
 * email package.  For each file named on the command line prints one JSON
 * line in the form of tests/mail/peers/pydump.py: the leaf parts in document
 * order, each with the digest of its decoded bytes ("sha256") and of the
 * same bytes read as text with line ends folded to LF and trailing line ends
 * dropped ("text256").  Parts of media type "message" are leaves without a
 * digest.
 *
 * Usage: gmimedump [--bench N] FILE...
 *   --bench N  parse every file N times (decoding every leaf) and write it
 *              out again; prints {"parse": seconds, "compose": seconds}. */
#include <gmime/gmime.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static void put_json_string(const char *s) {
  putchar('"');
  for (const unsigned char *p = (const unsigned char *)s; p && *p; ++p) {
    if (*p == '"' || *p == '\\')
      printf("\\%c", *p);
    else if (*p < 0x20)
      printf("\\u%04x", *p);
    else
      putchar(*p);
  }
  putchar('"');
}

static char *digest(const guint8 *data, gsize len) {
  return g_compute_checksum_for_data(G_CHECKSUM_SHA256, data, len);
}

static GByteArray *fold_lines(const GByteArray *in) {
  GByteArray *out = g_byte_array_sized_new(in->len);
  for (guint i = 0; i < in->len; ++i) {
    guint8 c = in->data[i];
    if (c == '\r') {
      if (i + 1 < in->len && in->data[i + 1] == '\n') ++i;
      c = '\n';
    }
    g_byte_array_append(out, &c, 1);
  }
  while (out->len && out->data[out->len - 1] == '\n') g_byte_array_set_size(out, out->len - 1);
  return out;
}

static GByteArray *decoded_content(GMimePart *part) {
  GByteArray *bytes = g_byte_array_new();
  GMimeDataWrapper *content = g_mime_part_get_content(part);
  if (content) {
    GMimeStream *mem = g_mime_stream_mem_new_with_byte_array(bytes);
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(mem), FALSE);
    g_mime_data_wrapper_write_to_stream(content, mem);
    g_object_unref(mem);
  }
  return bytes;
}

static int first_leaf;

static void print_leaf(GMimeObject *obj) {
  GMimeContentType *ct = g_mime_object_get_content_type(obj);
  char *type = ct ? g_mime_content_type_get_mime_type(ct) : g_strdup("text/plain");
  printf("%s{\"type\":", first_leaf ? "" : ",");
  first_leaf = 0;
  put_json_string(type);
  g_free(type);
  if (!GMIME_IS_PART(obj) || (ct && g_ascii_strcasecmp(g_mime_content_type_get_media_type(ct), "message") == 0)) {
    printf(",\"name\":null,\"sha256\":null,\"size\":-1}");
    return;
  }
  GMimePart *part = GMIME_PART(obj);
  const char *name = g_mime_part_get_filename(part);
  printf(",\"name\":");
  if (name)
    put_json_string(name);
  else
    printf("null");
  GMimeContentEncoding enc = g_mime_part_get_content_encoding(part);
  int binary = enc == GMIME_CONTENT_ENCODING_BASE64 || enc == GMIME_CONTENT_ENCODING_UUENCODE;
  GByteArray *bytes = decoded_content(part);
  GByteArray *text = fold_lines(bytes);
  char *raw = digest(bytes->data, bytes->len);
  char *folded = digest(text->data, text->len);
  printf(",\"binary\":%s,\"size\":%u,\"sha256\":\"%s\",\"text256\":\"%s\"}",
         binary ? "true" : "false", bytes->len, raw, folded);
  g_free(raw);
  g_free(folded);
  g_byte_array_free(bytes, TRUE);
  g_byte_array_free(text, TRUE);
}

/* Walks the part tree without recursion, in document order. */
static void print_leaves(GMimeObject *root) {
  GPtrArray *stack = g_ptr_array_new();
  g_ptr_array_add(stack, root);
  first_leaf = 1;
  while (stack->len) {
    GMimeObject *obj = g_ptr_array_remove_index(stack, stack->len - 1);
    if (obj && GMIME_IS_MULTIPART(obj)) {
      GMimeMultipart *mp = GMIME_MULTIPART(obj);
      for (int i = g_mime_multipart_get_count(mp) - 1; i >= 0; --i)
        g_ptr_array_add(stack, g_mime_multipart_get_part(mp, i));
    } else if (obj) {
      print_leaf(obj);
    }
  }
  g_ptr_array_free(stack, TRUE);
}

static GMimeMessage *parse_file(const char *path) {
  GMimeStream *stream = g_mime_stream_fs_open(path, O_RDONLY, 0, NULL);
  if (!stream) return NULL;
  GMimeParser *parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage *msg = g_mime_parser_construct_message(parser, NULL);
  g_object_unref(parser);
  g_object_unref(stream);
  return msg;
}

static void dump(const char *path) {
  GMimeMessage *msg = parse_file(path);
  printf("{\"file\":");
  put_json_string(path);
  if (!msg) {
    printf(",\"error\":\"no message\"}\n");
    return;
  }
  InternetAddressList *from = g_mime_message_get_from(msg);
  char *fromText = from ? internet_address_list_to_string(from, NULL, FALSE) : NULL;
  printf(",\"from\":");
  put_json_string(fromText ? fromText : "");
  g_free(fromText);
  printf(",\"subject\":");
  put_json_string(g_mime_message_get_subject(msg) ? g_mime_message_get_subject(msg) : "");
  printf(",\"leaves\":[");
  GMimeObject *body = g_mime_message_get_mime_part(msg);
  if (body) print_leaves(body);
  printf("]}\n");
  g_object_unref(msg);
}

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void decode_all(GMimeObject *parent, GMimeObject *part, gpointer data) {
  if (GMIME_IS_PART(part)) g_byte_array_free(decoded_content(GMIME_PART(part)), TRUE);
}

static void bench(int rounds, int count, char **paths) {
  double parse = 0, compose = 0;
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < count; ++i) {
      double t0 = now();
      GMimeMessage *msg = parse_file(paths[i]);
      if (!msg) continue;
      g_mime_message_foreach(msg, decode_all, NULL);
      double t1 = now();
      GMimeStream *sink = g_mime_stream_null_new();
      g_mime_object_write_to_stream(GMIME_OBJECT(msg), NULL, sink);
      g_object_unref(sink);
      double t2 = now();
      parse += t1 - t0;
      compose += t2 - t1;
      g_object_unref(msg);
    }
  }
  printf("{\"parse\": %.6f, \"compose\": %.6f}\n", parse, compose);
}

int main(int argc, char **argv) {
  g_mime_init();
  if (argc > 2 && strcmp(argv[1], "--bench") == 0) {
    bench(atoi(argv[2]), argc - 3, argv + 3);
  } else {
    for (int i = 1; i < argc; ++i) dump(argv[i]);
  }
  g_mime_shutdown();
  return 0;
}
