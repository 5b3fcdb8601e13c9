// msgdump: loads each mail file named on the command line with the
// message parser and prints its parse as one line of JSON: sender,
// recipients, subject, content type, body, each attachment's name, type,
// encoding, size and SHA-256, and the leaf parts in the form the peer
// readers print (tests/mail/peers/pydump.py, gmimedump).
//
// Usage: msgdump FILE...
#include <cstdio>
#include <exception>

#include "mail/Message.h"
#include "tests/mail/MessageDump.h"

int main(int argc, char** argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    qp::TmsMessage message;
    try {
      message.LoadFromFile(argv[i]);
      std::printf("%s\n", qp::test::DumpJson(message, argv[i]).c_str());
    } catch (const std::exception& e) {
      std::printf("{\"file\":%s,\"error\":%s}\n", qp::test::JsonString(argv[i]).c_str(),
                  qp::test::JsonString(e.what()).c_str());
      status = 1;
    }
  }
  return status;
}
