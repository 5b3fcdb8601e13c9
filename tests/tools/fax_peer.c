/* fax_peer: a real fax peer for the fax engine tests.
 *
 * Puts spandsp's software Class 1 fax modem (its T.31 AT interpreter with
 * the V.21, V.27ter, V.29 and V.17 modems) on a pseudo-terminal, the "near"
 * end that the program under test opens as its serial port.  The far end of
 * the telephone line is either spandsp's T.30 fax terminal, which sends a
 * TIFF/F file or receives into one, or a second T.31 modem on a second
 * pseudo-terminal for another fax program (efax).  The audio of the two ends
 * is exchanged in 20 ms blocks in real time.
 *
 * --page-speed X runs the line X times faster while a page's data is on it
 * (the sender's carrier after the training was confirmed or a page
 * answered; from a modem, once the program under test sends the data), with
 * the T.30 terminal as the far end.  Only the data stream is compressed
 * so: the program under test must keep up with it, while every exchange in
 * which it has to answer within T.30's windows stays in real time (its
 * pauses and time-outs run by the wall clock, and a line running faster
 * there would only make it late).
 *
 * Calls: the side that dials rings the other ("RING" every --ring-ms) until it
 * answers with ATA; --busy N and --no-answer N refuse the first N calls that
 * the near end dials.  When the far T.30 terminal has finished a call, its
 * result goes to the --result file as one line of key=value pairs; with
 * --frames every T.30 frame it sent or received is written there too.
 *
 * With --frames the result file also gets the call's events (ring, dial,
 * connect, each end's signal going on and off, each page, end) with their
 * time on the line in ms, so that a run can be split into its phases.
 *
 * --reference runs no modem at all: two T.30 terminals, one sending --send
 * and one receiving into --receive, are put back to back over audio in
 * simulated time (8,000 samples a second, as fast as the processor goes).
 * That call of the same pages between two standard terminals is the measure
 * for the time our own side takes; "REFERENCE call_ms=N ..." goes to stdout.
 *
 * Start-up prints "PTY <path>" for each modem and "READY" on stdout.  The
 * program ends after --calls calls (plus a short linger), after --timeout
 * seconds, or on SIGTERM.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES
#include <spandsp.h>

#define BLOCK 160 /* samples of 20 ms at 8 kHz */

enum { END_MODEM, END_TERMINAL };

struct end {
  int kind;
  int index;
  /* modem end */
  int master;
  int slave;
  char path[128];
  t31_state_t *t31;
  int held;      /* the modem's buffer is full: its terminal waits */
  int dialing;   /* dialled and waiting for the other side */
  int ringing;   /* being rung */
  int sending;   /* its last audio block carried a signal */
  /* terminal end */
  fax_state_t *fax;
  int finished;
  double finished_ms;
};

static struct {
  struct end ends[2];
  int far_kind;
  const char *send_file;
  const char *receive_file;
  const char *ident;
  const char *result_file;
  int frames;
  int reference;
  int modems;
  int ecm;
  double page_speed;
  int page_expected; /* a page follows the sender's next signal */
  int more_pages;    /* the last post-page frame was MPS */
  int page_on;       /* the sender's page carrier is on the line */
  int page_data;     /* ... and, from a modem, its page data has begun */
  int calls_wanted;
  int calls_done;
  int busy_left;
  int no_answer_left;
  int ring_ms;
  int max_rings;
  int timeout_s;
  int start_delay_ms;
  int wait_for_dte;    /* the first call waits for the DTE to set its modem up */
  double dte_last_ms;  /* when the DTE last wrote to its modem; -1: never */
  int dte_ready_told;  /* "the DTE has set its modem up" is written */
  int verbose;
  /* the call */
  int in_call;
  int rings_sent;
  double next_ring_ms;
  double now_ms;
  double now_wall_ms; /* the wall clock since the start, at the line's block */
  double call_ended_ms;
  double pending_event_ms;
  int pending_event;
  int pending_end;
  int terminal_calls_left;
  int results_written;
} g;

static volatile sig_atomic_t stop_requested;

static void on_signal(int sig) {
  (void)sig;
  stop_requested = 1;
}

static void result_line(const char *fmt, ...) {
  FILE *f;
  va_list ap;
  if (!g.result_file) return;
  f = fopen(g.result_file, "a");
  if (!f) {
    fprintf(stderr, "fax_peer: cannot open %s: %s\n", g.result_file, strerror(errno));
    return;
  }
  va_start(ap, fmt);
  vfprintf(f, fmt, ap);
  va_end(ap);
  fputc('\n', f);
  fclose(f);
}

static void note(const char *fmt, ...) {
  va_list ap;
  if (!g.verbose) return;
  fprintf(stderr, "fax_peer %8.0f ms: ", g.now_ms);
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
}

/* One event of the call with its time on the line (only with --frames). */
static void event_line(const char *what, int end_index) {
  if (g.frames)
    result_line("event=%s end=%d ms=%.0f wall=%.0f", what, end_index, g.now_ms, g.now_wall_ms);
}

static struct end *other(struct end *e) { return &g.ends[1 - e->index]; }

/* ---- the modem end ------------------------------------------------------ */

static int at_tx(at_state_t *s, void *user, const uint8_t *buf, size_t len) {
  struct end *e = user;
  size_t done = 0;
  (void)s;
  while (done < len) {
    ssize_t n = write(e->master, buf + done, len - done);
    if (n > 0) {
      done += (size_t)n;
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      fprintf(stderr, "fax_peer: write to %s: %s\n", e->path, strerror(errno));
      return -1;
    }
    struct pollfd p = {e->master, POLLOUT, 0};
    if (poll(&p, 1, 1000) == 0) {
      fprintf(stderr, "fax_peer: %s is not read, %zu bytes dropped\n", e->path, len - done);
      return -1;
    }
  }
  return (int)len;
}

static void start_terminal(struct end *t, int calling, const char *tx_file, const char *rx_file);
static void usage(void);
static void end_call(const char *why);

static void schedule_event(struct end *e, int event, int delay_ms) {
  g.pending_event = event;
  g.pending_end = e->index;
  g.pending_event_ms = g.now_ms + delay_ms;
}

static void connect_call(struct end *answerer) {
  struct end *caller = other(answerer);
  g.in_call = 1;
  answerer->ringing = 0;
  caller->dialing = 0;
  note("call connected");
  event_line("connect", answerer->index);
  /* spandsp's events: ANSWERED for the side that answered, CONNECTED for
     the side whose call was answered. */
  if (answerer->kind == END_MODEM) t31_call_event(answerer->t31, AT_CALL_EVENT_ANSWERED);
  else start_terminal(answerer, 0, g.send_file, g.receive_file);
  if (caller->kind == END_MODEM) t31_call_event(caller->t31, AT_CALL_EVENT_CONNECTED);
  else start_terminal(caller, 1, g.send_file, g.receive_file);
}

static void start_ringing(struct end *callee) {
  event_line("ring", callee->index);
  callee->ringing = 1;
  g.rings_sent = 0;
  g.next_ring_ms = g.now_ms;
}

static int modem_control(t31_state_t *s, void *user, int op, const char *num) {
  struct end *e = user;
  (void)s;
  switch (op) {
    case AT_MODEM_CONTROL_CALL:
      note("modem %d dials %s", e->index, num ? num : "");
      event_line("dial", e->index);
      if (g.busy_left > 0) {
        g.busy_left--;
        g.calls_done++;
        schedule_event(e, AT_CALL_EVENT_BUSY, 500);
        return 0;
      }
      if (g.no_answer_left > 0) {
        g.no_answer_left--;
        g.calls_done++;
        schedule_event(e, AT_CALL_EVENT_NO_ANSWER, 2000);
        return 0;
      }
      e->dialing = 1;
      if (other(e)->kind == END_TERMINAL) connect_call(other(e));
      else start_ringing(other(e));
      return 0;
    case AT_MODEM_CONTROL_ANSWER:
      note("modem %d answers", e->index);
      if (e->ringing) connect_call(e);
      return 0;
    case AT_MODEM_CONTROL_CTS:
      /* Flow control towards the terminal: while the modem's transmit
         buffer is full its input is left in the pseudo-terminal. */
      e->held = num == NULL;
      return 0;
    case AT_MODEM_CONTROL_HANGUP:
    case AT_MODEM_CONTROL_ONHOOK:
      note("modem %d hangs up", e->index);
      if (g.in_call) end_call("hang-up");
      e->dialing = 0;
      return 0;
    default:
      return 0;
  }
}

static int open_modem(struct end *e) {
  struct termios tio;
  e->master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (e->master < 0 || grantpt(e->master) < 0 || unlockpt(e->master) < 0) return -1;
  snprintf(e->path, sizeof e->path, "%s", ptsname(e->master));
  /* Our own slave descriptor keeps the terminal alive while the program
     under test closes and opens its port. */
  e->slave = open(e->path, O_RDWR | O_NOCTTY);
  if (e->slave < 0) return -1;
  if (tcgetattr(e->slave, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(e->slave, TCSANOW, &tio);
  }
  e->t31 = t31_init(NULL, at_tx, e, modem_control, e, NULL, NULL);
  if (!e->t31) return -1;
  t31_set_transmit_on_idle(e->t31, 1);
  return 0;
}

static int page_sender(void);

/* With --wait-for-dte the first call rings only once the DTE has set its
   modem up: it wrote to it, then kept quiet for the start delay, so that no
   RING comes in the middle of its set-up however slowly it runs. */
static int first_call_may_ring(void) {
  if (!g.wait_for_dte || g.terminal_calls_left < g.calls_wanted) return 1;
  return g.dte_last_ms >= 0 && g.now_ms - g.dte_last_ms >= g.start_delay_ms;
}

static void read_modem(struct end *e) {
  char buf[512];
  while (!e->held) {
    ssize_t n = read(e->master, buf, sizeof buf);
    if (n <= 0) return;
    g.dte_last_ms = g.now_ms;
    if (g.page_on && e->index == page_sender()) g.page_data = 1;
    t31_at_rx(e->t31, buf, (int)n);
  }
}

/* ---- the terminal end --------------------------------------------------- */

static const char *res_name(int y) {
  if (y >= 15000) return "superfine";
  if (y >= 7000) return "fine";
  return "standard";
}

static void phase_e(t30_state_t *s, void *user, int code) {
  struct end *e = user;
  t30_stats_t st;
  const char *remote = t30_get_rx_ident(s);
  t30_get_transfer_statistics(s, &st);
  e->finished = 1;
  e->finished_ms = g.now_ms;
  g.results_written++;
  result_line("call=%d status=%d status_text=\"%s\" pages_tx=%d pages_rx=%d remote_id=\"%s\" "
              "x_res=%d y_res=%d resolution=%s width=%d length=%d bit_rate=%d ecm=%d end=%d ms=%.0f",
              g.results_written, code, t30_completion_code_to_str(code), st.pages_tx, st.pages_rx,
              remote ? remote : "", st.x_resolution, st.y_resolution, res_name(st.y_resolution),
              st.width, st.length, st.bit_rate, st.error_correcting_mode, e->index, g.now_ms);
  note("terminal finished: %s", t30_completion_code_to_str(code));
}

/* After each page: its data bytes, for the line time of the pages. */
static int page_done(t30_state_t *s, void *user, int result) {
  struct end *e = user;
  t30_stats_t st;
  t30_get_transfer_statistics(s, &st);
  if (g.frames)
    result_line("event=page end=%d ms=%.0f result=%d bytes=%d bit_rate=%d", e->index, g.now_ms,
                result, st.image_size, st.bit_rate);
  return 0;
}

/* The end that sends the pages: the terminal with a file to send, else
   the near modem; -1 when two modems talk (nothing is known of them). */
static int page_sender(void) {
  if (g.ends[1].kind != END_TERMINAL) return -1;
  return g.send_file ? 1 : 0;
}

/* Whether the line runs at the page speed now: while a page's data is on
   it (a modem's carrier starts before the program under test sends the
   data, and that wait is its own, in real time). */
static int compressed(void) {
  int sender = page_sender();
  if (!g.page_on || sender < 0) return 0;
  return g.ends[sender].kind == END_TERMINAL || g.page_data;
}

/* Follows the frames that announce a page: CFR, and MCF after MPS. */
static void follow_pages(int fcf) {
  switch (fcf & 0xFE) {
    case 0x84: g.page_expected = 1; break;                   /* CFR */
    case 0x4E: g.more_pages = 1; break;                      /* MPS */
    case 0x2E: case 0x8E: g.more_pages = 0; break;           /* EOP, EOM */
    case 0x8C: g.page_expected = g.more_pages; break;        /* MCF */
    default: break;
  }
}

static void frame_seen(t30_state_t *s, void *user, int incoming, const uint8_t msg[], int len) {
  char hex[3 * 64 + 1];
  int i, n = len < 64 ? len : 64;
  (void)s;
  if (len >= 3) follow_pages(msg[2]);
  if (!g.frames || len < 3) return;
  for (i = 0; i < n; i++) sprintf(hex + 3 * i, "%02x ", msg[i]);
  hex[n ? 3 * n - 1 : 0] = '\0';
  result_line("frame dir=%s type=%s bytes=%s end=%d ms=%.0f", incoming ? "rx" : "tx",
              t30_frametype(msg[2]), hex, ((struct end *)user)->index, g.now_ms);
}

static void start_terminal(struct end *e, int calling, const char *tx_file, const char *rx_file) {
  t30_state_t *t30;
  if (e->fax) fax_free(e->fax);
  e->fax = fax_init(NULL, calling);
  e->finished = 0;
  fax_set_transmit_on_idle(e->fax, 1);
  t30 = fax_get_t30_state(e->fax);
  t30_set_tx_ident(t30, g.ident);
  t30_set_ecm_capability(t30, g.ecm);
  t30_set_supported_modems(t30, g.modems);
  t30_set_supported_compressions(t30, T30_SUPPORT_T4_1D_COMPRESSION);
  t30_set_supported_resolutions(t30, T30_SUPPORT_STANDARD_RESOLUTION | T30_SUPPORT_FINE_RESOLUTION);
  t30_set_phase_e_handler(t30, phase_e, e);
  t30_set_phase_d_handler(t30, page_done, e);
  t30_set_real_time_frame_handler(t30, frame_seen, e);
  if (tx_file) t30_set_tx_file(t30, tx_file, -1, -1);
  if (rx_file) t30_set_rx_file(t30, rx_file, -1);
  note("terminal started (%s)", calling ? "calling" : "answering");
}

/* ---- the call ----------------------------------------------------------- */

static void end_call(const char *why) {
  int i;
  if (!g.in_call) return;
  g.in_call = 0;
  g.calls_done++;
  g.call_ended_ms = g.now_ms;
  note("call %d ended (%s)", g.calls_done, why);
  event_line("end", -1);
  g.page_expected = g.more_pages = 0;
  for (i = 0; i < 2; i++) {
    struct end *e = &g.ends[i];
    e->dialing = e->ringing = 0;
    if (e->kind == END_TERMINAL && e->fax) {
      if (!e->finished) {
        /* The line went down before the terminal's own end: report it. */
        t30_terminate(fax_get_t30_state(e->fax));
      }
    }
  }
  /* The modem ends that did not hang up themselves lose the line. */
  for (i = 0; i < 2; i++)
    if (g.ends[i].kind == END_MODEM) t31_call_event(g.ends[i].t31, AT_CALL_EVENT_HANGUP);
}

static void ring_tick(void) {
  int i;
  for (i = 0; i < 2; i++) {
    struct end *e = &g.ends[i];
    if (!e->ringing || g.now_ms < g.next_ring_ms) continue;
    if (g.rings_sent >= g.max_rings) {
      note("no answer after %d rings", g.rings_sent);
      e->ringing = 0;
      g.calls_done++;
      if (other(e)->kind == END_MODEM) t31_call_event(other(e)->t31, AT_CALL_EVENT_NO_ANSWER);
      else {
        result_line("call=%d status=-1 status_text=\"no answer\" pages_tx=0 pages_rx=0",
                    ++g.results_written);
        g.terminal_calls_left--;
      }
      continue;
    }
    g.rings_sent++;
    g.next_ring_ms = g.now_ms + g.ring_ms;
    if (e->kind == END_MODEM) t31_call_event(e->t31, AT_CALL_EVENT_ALERTING);
    else connect_call(e); /* a terminal answers at once */
  }
}

/* Notes when an end starts or stops putting a signal on the line. */
static void note_signal(struct end *e, const int16_t *block) {
  int j, peak = 0;
  for (j = 0; j < BLOCK; j++) {
    int v = block[j] < 0 ? -block[j] : block[j];
    if (v > peak) peak = v;
  }
  if ((peak > 64) == e->sending) return;
  e->sending = !e->sending;
  event_line(e->sending ? "on" : "off", e->index);
  if (e->index != page_sender()) return;
  if (e->sending && g.page_expected) {
    g.page_expected = 0;
    g.page_on = 1;
  } else if (!e->sending) {
    g.page_on = g.page_data = 0;
  }
}

static void audio_tick(void) {
  int16_t a[BLOCK], b[BLOCK];
  int i, n;
  int16_t *out[2] = {a, b};
  for (i = 0; i < 2; i++) {
    struct end *e = &g.ends[i];
    memset(out[i], 0, sizeof a);
    if (e->kind == END_MODEM) {
      n = t31_tx(e->t31, out[i], BLOCK);
    } else if (e->fax && g.in_call) {
      n = fax_tx(e->fax, out[i], BLOCK);
    } else {
      n = BLOCK;
    }
    (void)n;
    if (!g.in_call) memset(out[i], 0, sizeof a);
    note_signal(e, out[i]);
  }
  for (i = 0; i < 2; i++) {
    struct end *e = &g.ends[i];
    int16_t *in = out[1 - i];
    if (e->kind == END_MODEM) t31_rx(e->t31, in, BLOCK);
    else if (e->fax && g.in_call) fax_rx(e->fax, in, BLOCK);
  }
  /* A terminal that finished its call leaves the line a moment after its
     last signal. */
  for (i = 0; i < 2; i++) {
    struct end *e = &g.ends[i];
    if (e->kind == END_TERMINAL && g.in_call && e->finished == 1 &&
        g.now_ms - e->finished_ms >= 1000)
      e->finished = 2;
  }
}

/* Two terminals back to back in simulated time; the call's length is the
   time from the connection to the later of the two ends (phase E). */
static int run_reference(void) {
  struct end *rx = &g.ends[0], *tx = &g.ends[1];
  double limit_ms = g.timeout_s * 1000.0;
  int i;
  if (!g.send_file || !g.receive_file) usage();
  for (i = 0; i < 2; i++) {
    g.ends[i].index = i;
    g.ends[i].kind = END_TERMINAL;
    g.ends[i].master = g.ends[i].slave = -1;
  }
  g.in_call = 1;
  event_line("connect", rx->index);
  start_terminal(rx, 0, NULL, g.receive_file);
  start_terminal(tx, 1, g.send_file, NULL);
  while (!(rx->finished && tx->finished) && g.now_ms < limit_ms && !stop_requested) {
    g.now_ms += 20.0;
    audio_tick();
  }
  event_line("end", -1);
  printf("REFERENCE call_ms=%.0f rx_ms=%.0f tx_ms=%.0f finished=%d\n", g.now_ms,
         rx->finished_ms, tx->finished_ms, rx->finished && tx->finished);
  fflush(stdout);
  fax_free(rx->fax);
  fax_free(tx->fax);
  return rx->finished && tx->finished ? 0 : 1;
}

static double wall_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

static void usage(void) {
  fprintf(stderr,
          "usage: fax_peer [--send FILE.tif | --receive FILE.tif | --modem2] [--ident ID]\n"
          "       fax_peer --reference --send FILE.tif --receive FILE.tif [--result FILE]\n"
          "  [--result FILE] [--frames] [--calls N] [--busy N] [--no-answer N]\n"
          "  [--ring-ms MS] [--max-rings N] [--page-speed X] [--timeout S] [--delay-ms MS] [--wait-for-dte]\n"
          "  [--modems v27,v29,v17] [--ecm] [--verbose]\n");
  exit(2);
}

static int parse_modems(const char *s) {
  int m = 0;
  if (strstr(s, "v27")) m |= T30_SUPPORT_V27TER;
  if (strstr(s, "v29")) m |= T30_SUPPORT_V29;
  if (strstr(s, "v17")) m |= T30_SUPPORT_V17;
  return m;
}

int main(int argc, char **argv) {
  int i;
  double start, next_tick, linger_ms = 3000;
  g.ident = "SPANDSP PEER";
  g.page_speed = 1.0;
  g.calls_wanted = 1;
  g.ring_ms = 2000;
  g.max_rings = 10;
  g.timeout_s = 300;
  g.start_delay_ms = 1000;
  g.dte_last_ms = -1;
  g.modems = T30_SUPPORT_V27TER | T30_SUPPORT_V29 | T30_SUPPORT_V17;
  g.far_kind = END_TERMINAL;
  for (i = 1; i < argc; i++) {
    const char *a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : NULL;
#define TAKE() (v ? (i++, v) : (usage(), ""))
    if (!strcmp(a, "--send")) g.send_file = TAKE();
    else if (!strcmp(a, "--receive")) g.receive_file = TAKE();
    else if (!strcmp(a, "--modem2")) g.far_kind = END_MODEM;
    else if (!strcmp(a, "--ident")) g.ident = TAKE();
    else if (!strcmp(a, "--result")) g.result_file = TAKE();
    else if (!strcmp(a, "--frames")) g.frames = 1;
    else if (!strcmp(a, "--reference")) g.reference = 1;
    else if (!strcmp(a, "--calls")) g.calls_wanted = atoi(TAKE());
    else if (!strcmp(a, "--busy")) g.busy_left = atoi(TAKE());
    else if (!strcmp(a, "--no-answer")) g.no_answer_left = atoi(TAKE());
    else if (!strcmp(a, "--ring-ms")) g.ring_ms = atoi(TAKE());
    else if (!strcmp(a, "--max-rings")) g.max_rings = atoi(TAKE());
    else if (!strcmp(a, "--page-speed")) g.page_speed = atof(TAKE());
    else if (!strcmp(a, "--timeout")) g.timeout_s = atoi(TAKE());
    else if (!strcmp(a, "--delay-ms")) g.start_delay_ms = atoi(TAKE());
    else if (!strcmp(a, "--wait-for-dte")) g.wait_for_dte = 1;
    else if (!strcmp(a, "--modems")) g.modems = parse_modems(TAKE());
    else if (!strcmp(a, "--ecm")) g.ecm = 1;
    else if (!strcmp(a, "--verbose")) g.verbose = 1;
    else usage();
#undef TAKE
  }
  if (g.page_speed <= 0) usage();
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  signal(SIGPIPE, SIG_IGN);
  if (g.reference) return run_reference();
  for (i = 0; i < 2; i++) {
    g.ends[i].index = i;
    g.ends[i].kind = i == 0 ? END_MODEM : g.far_kind;
    g.ends[i].master = g.ends[i].slave = -1;
    if (g.ends[i].kind == END_MODEM) {
      if (open_modem(&g.ends[i]) < 0) {
        fprintf(stderr, "fax_peer: cannot set up a modem: %s\n", strerror(errno));
        return 1;
      }
      printf("PTY %s\n", g.ends[i].path);
    }
  }
  printf("READY\n");
  fflush(stdout);
  g.terminal_calls_left = g.far_kind == END_TERMINAL && g.send_file ? g.calls_wanted : 0;

  start = wall_ms();
  next_tick = start;
  while (!stop_requested) {
    struct pollfd p[2];
    int np = 0, wait;
    double now = wall_ms();
    if (now - start > g.timeout_s * 1000.0) {
      fprintf(stderr, "fax_peer: time-out after %d s\n", g.timeout_s);
      result_line("timeout");
      break;
    }
    for (i = 0; i < 2; i++)
      if (g.ends[i].kind == END_MODEM && !g.ends[i].held) {
        p[np].fd = g.ends[i].master;
        p[np].events = POLLIN;
        p[np].revents = 0;
        np++;
      }
    wait = (int)(next_tick - now);
    if (wait < 0) wait = 0;
    poll(p, np, wait);
    for (i = 0; i < 2; i++)
      if (g.ends[i].kind == END_MODEM && !g.ends[i].held) read_modem(&g.ends[i]);
    /* Run the line's time up to the wall clock (scaled). */
    while (wall_ms() >= next_tick) {
      next_tick += 20.0 / (compressed() ? g.page_speed : 1.0);
      g.now_wall_ms = next_tick - start;
      g.now_ms += 20.0;
      if (g.pending_event && g.now_ms >= g.pending_event_ms) {
        int ev = g.pending_event;
        g.pending_event = 0;
        t31_call_event(g.ends[g.pending_end].t31, ev);
        /* The modem is back in command mode after a call that failed. */
        t31_call_event(g.ends[g.pending_end].t31, AT_CALL_EVENT_HANGUP);
        g.call_ended_ms = g.now_ms;
      }
      /* The far terminal calls as soon as it may. */
      if (g.terminal_calls_left > 0 && !g.in_call && !g.ends[0].ringing &&
          g.now_ms >= g.start_delay_ms && g.now_ms - g.call_ended_ms >= g.start_delay_ms &&
          first_call_may_ring()) {
        g.terminal_calls_left--;
        start_ringing(&g.ends[0]);
      }
      /* With --wait-for-dte the peer says once when the DTE has set its
         modem up, so that a test can wait for a modem waiting for calls. */
      if (g.wait_for_dte && !g.dte_ready_told && g.dte_last_ms >= 0 &&
          g.now_ms - g.dte_last_ms >= g.start_delay_ms) {
        g.dte_ready_told = 1;
        fprintf(stderr, "fax_peer: the DTE has set its modem up\n");
      }
      ring_tick();
      audio_tick();
      if (g.ends[1].kind == END_TERMINAL && g.in_call && g.ends[1].finished == 2) {
        /* The terminal put the phone down: the near modem loses the line. */
        g.ends[1].finished = 3;
        end_call("far end finished");
      }
    }
    if (g.calls_done >= g.calls_wanted && !g.in_call && !g.pending_event &&
        g.now_ms - g.call_ended_ms > linger_ms)
      break;
  }
  for (i = 0; i < 2; i++) {
    struct end *e = &g.ends[i];
    if (e->t31) t31_free(e->t31);
    if (e->fax) fax_free(e->fax);
    if (e->slave >= 0) close(e->slave);
    if (e->master >= 0) close(e->master);
  }
  return 0;
}
