// bench_mime: parse and compose speed of the message parser and composer,
// beside Python's email package (policy=default) and GMime measured in the
// same run on the same corpus.  The corpus is tests/mail/peers/gencorpus.py
// at a larger scale (multipart messages with base64, quoted-printable, 7bit
// and 8bit parts, uuencoded mail, long lines) plus Python's email test
// messages when installed.  Figures are corpus megabytes per second of
// wall time: "parse" reads every message and decodes every part, "compose"
// writes every parsed message out again (this composer encodes every part
// anew from its decoded data; the peers write out the encoded text they
// parsed).
//
// Usage: bench_mime [SCALE] [ROUNDS]   (defaults 200, about 8 MB, and 5)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mail/Message.h"
#include "tests/support/TestEnv.h"

#ifdef QP_HAVE_GMIME
#include <gmime/gmime.h>
#endif

#ifndef QP_SOURCE_DIR
// Scripts are found under QP_SOURCE_DIR, so without a definition the benchmark must be run from
// the source root.
#define QP_SOURCE_DIR "."
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The files and data vectors run in parallel, so entry i of each is the same message; megabytes is
// the sum of all data sizes in decimal megabytes.
struct Corpus {
  std::vector<std::string> files;
  std::vector<std::string> data;
  double megabytes = 0;
};

// A value of -1 means not measured, and Row then prints dashes with the note in place of figures.
struct Figures {
  double parse = -1;    // MB/s
  double compose = -1;  // MB/s
  std::string note;
};

// This returns the command's whole standard output, or an empty string when popen fails; the exit
// status is ignored, and callers judge success by parsing the output.
std::string Shell(const std::string& Command) {
  std::string out;
  FILE* pipe = ::popen(Command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// A failing generator is only reported, and the corpus is then whatever .eml files exist in Dir.
Corpus MakeCorpus(const fs::path& Dir, int Scale) {
  const std::string gen = std::string("/usr/bin/python3 '") + QP_SOURCE_DIR + "/tests/mail/peers/gencorpus.py' '" +
                          Dir.string() + "' --scale " + std::to_string(Scale);
  if (std::system(gen.c_str()) != 0) std::fprintf(stderr, "corpus generator failed\n");
  Corpus corpus;
  std::vector<fs::path> paths;
  for (const auto& e : fs::directory_iterator(Dir))
    if (e.path().extension() == ".eml") paths.push_back(e.path());
  const fs::path pythonData = qp::test::pythonEmailTestData();
  // The error_code overload turns a missing Python test directory into an empty listing instead of
  // an exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(pythonData, ec))
    if (e.path().filename().string().rfind("msg_", 0) == 0) paths.push_back(e.path());
  // Sorting fixes the message order, so every reader sees the corpus in the same sequence.
  std::sort(paths.begin(), paths.end());
  for (const fs::path& p : paths) {
    std::ifstream in(p, std::ios::binary);
    corpus.files.push_back(p.string());
    corpus.data.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Bytes are divided by 1e6; for example, 8,000,000 bytes add 8.0.
    corpus.megabytes += corpus.data.back().size() / 1e6;
  }
  return corpus;
}

double Seconds(Clock::time_point From) { return std::chrono::duration<double>(Clock::now() - From).count(); }

Figures MeasureOurs(const Corpus& C, int Rounds) {
  double parse = 0;
  double compose = 0;
  for (int r = 0; r < Rounds; ++r) {
    // Messages are kept until compose, so the compose timing covers only SaveToStream; they are
    // freed at the end of the round, outside both timings.
    std::vector<std::unique_ptr<qp::TmsMessage>> messages;
    auto t0 = Clock::now();
    for (const std::string& d : C.data) {
      auto m = std::make_unique<qp::TmsMessage>();
      std::istringstream in(d);
      try {
        // A message that throws while loading is still kept and composed, so every corpus byte
        // counts in both figures.
        m->LoadFromStream(in);
      } catch (const std::exception&) {
      }
      messages.push_back(std::move(m));
    }
    parse += Seconds(t0);
    t0 = Clock::now();
    for (auto& m : messages) {
      std::ostringstream out;
      try {
        m->SaveToStream(out);
      } catch (const std::exception&) {
      }
    }
    compose += Seconds(t0);
  }
  // Rates use total bytes over total time across all rounds; for example, 8 MB times 5 rounds in 2
  // s gives 20 MB/s.
  return {C.megabytes * Rounds / parse, C.megabytes * Rounds / compose, "compose encodes from the decoded data"};
}

Figures MeasurePython(const Corpus& C, int Rounds) {
  // Only the file paths are passed, and the script reports its own summed parse and compose
  // seconds as one JSON line.
  std::string command = std::string("/usr/bin/python3 '") + QP_SOURCE_DIR + "/tests/mail/peers/pydump.py' --bench " +
                        std::to_string(Rounds);
  for (const std::string& f : C.files) command += " '" + f + "'";
  const std::string out = Shell(command);
  double parse = 0;
  double compose = 0;
  // The output must match this exact JSON layout; anything else, or a zero parse time, marks
  // Python as unavailable.
  if (std::sscanf(out.c_str(), "{\"parse\": %lf, \"compose\": %lf}", &parse, &compose) != 2 || parse <= 0)
    return {-1, -1, "python3 email package not available"};
  return {C.megabytes * Rounds / parse, C.megabytes * Rounds / compose, "compose re-serialises the parsed tree"};
}

#ifdef QP_HAVE_GMIME
// This is a foreach callback; it writes each leaf part's content to a memory stream and discards
// it, so GMime's parse time includes reading part content as ours includes decoding.
void DecodePart(GMimeObject*, GMimeObject* Part, gpointer) {
  if (!GMIME_IS_PART(Part)) return;
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(Part));
  if (content == nullptr) return;
  GMimeStream* sink = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(content, sink);
  g_object_unref(sink);
}

Figures MeasureGMime(const Corpus& C, int Rounds) {
  // g_mime_init and g_mime_shutdown bracket all rounds of this reader.
  g_mime_init();
  double parse = 0;
  double compose = 0;
  for (int r = 0; r < Rounds; ++r) {
    std::vector<GMimeMessage*> messages;
    auto t0 = Clock::now();
    for (const std::string& d : C.data) {
      GMimeStream* stream =
          g_mime_stream_mem_new_with_buffer(reinterpret_cast<const char*>(d.data()), d.size());
      GMimeParser* parser = g_mime_parser_new_with_stream(stream);
      GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
      g_object_unref(parser);
      g_object_unref(stream);
      // Messages GMime cannot construct are skipped and are left out of compose, while the MB/s
      // figures still count their bytes.
      if (message == nullptr) continue;
      g_mime_message_foreach(message, DecodePart, nullptr);
      messages.push_back(message);
    }
    parse += Seconds(t0);
    t0 = Clock::now();
    for (GMimeMessage* m : messages) {
      GMimeStream* sink = g_mime_stream_mem_new();
      g_mime_object_write_to_stream(GMIME_OBJECT(m), nullptr, sink);
      g_object_unref(sink);
    }
    compose += Seconds(t0);
    // References are dropped after the compose timing stops, so freeing is not measured.
    for (GMimeMessage* m : messages) g_object_unref(m);
  }
  g_mime_shutdown();
  return {C.megabytes * Rounds / parse, C.megabytes * Rounds / compose, "compose re-serialises the parsed tree"};
}
#else
Figures MeasureGMime(const Corpus&, int) { return {-1, -1, "built without GMime"}; }
#endif

// The column widths match the header printed in main.
void Row(const char* Name, const Figures& F) {
  if (F.parse < 0) {
    std::printf("%-34s %12s %12s   %s\n", Name, "-", "-", F.note.c_str());
    return;
  }
  std::printf("%-34s %12.1f %12.1f   %s\n", Name, F.parse, F.compose, F.note.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // atoi turns an unreadable argument into 0.
  const int scale = argc > 1 ? std::atoi(argv[1]) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  char pattern[] = "/tmp/bench_mime.XXXXXX";
  // mkdtemp fills in the XXXXXX of pattern in place, so dir points into pattern and stays valid
  // only within main.
  const char* dir = ::mkdtemp(pattern);
  if (dir == nullptr) return 1;
  const Corpus corpus = MakeCorpus(dir, scale);
  std::printf("corpus: %zu messages, %.1f MB; %d rounds\n", corpus.data.size(), corpus.megabytes, rounds);
  std::printf("%-34s %12s %12s\n", "reader", "parse MB/s", "compose MB/s");
  Row("quillpost parser / composer", MeasureOurs(corpus, rounds));
  // Python runs half as many rounds, at least one, and MeasurePython divides by that same count.
  Row("python3 email (policy=default)", MeasurePython(corpus, std::max(1, rounds / 2)));
  Row("gmime 3", MeasureGMime(corpus, rounds));
  std::error_code ec;
  // Cleanup errors are ignored and never change the exit status.
  fs::remove_all(dir, ec);
  return 0;
}
