// msgcompose: composes a message with the message composer from a JSON
// description and writes it to a file (or standard output).
//
// Usage: msgcompose DESCRIPTION.json [OUTPUT]
//
// The description:
//   {"from": {"name": "...", "address": "..."},
//    "to": [{"name": "...", "address": "..."}, ...], "cc": [...], "bcc": [...],
//    "subject": "...", "body": "lines separated by \n",
//    "charset": "us-ascii" | "iso-8859-1", "encoding": "mime" | "uu",
//    "priority": "low" | "normal" | "high", "receipt": true | false,
//    "contentType": "...", "headers": ["X-Name: value", ...],
//    "attachments": [{"name": "...", "file": "path"    (data from a file)
//                                    | "data": "..."  (data as text)
//                                    | "hex": "00ff..",
//                     "type": "...", "encoding": "7bit" | "base64" |
//                     "quoted-printable"}, ...]}
// "type" and "encoding" of an attachment default to those its name gives.
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>

#include "mail/FileData.h"
#include "mail/Message.h"
#include "tests/mail/MessageDump.h"

namespace {

using qp::test::JsonValue;

void FillList(const JsonValue& Items, qp::TmsAddressList& List) {
  for (const JsonValue& a : Items.items) List.AddAddress(a["address"].text, a["name"].text);
}

std::string FromHex(const std::string& Hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < Hex.size(); i += 2) out += static_cast<char>(std::stoi(Hex.substr(i, 2), nullptr, 16));
  return out;
}

void Describe(const JsonValue& D, qp::TmsMessage& M) {
  M.Sender().SetName(D["from"]["name"].text);
  M.Sender().SetAddress(D["from"]["address"].text);
  FillList(D["to"], M.Recipients());
  FillList(D["cc"], M.CC());
  FillList(D["bcc"], M.BCC());
  M.SetSubject(D["subject"].text);
  if (D.has("body")) {
    std::istringstream lines(D["body"].text);
    for (std::string line; std::getline(lines, line);) M.Body().push_back(line);
  }
  if (D["charset"].text == "iso-8859-1") M.SetCharSet(qp::csISO8859);
  if (D["encoding"].text == "uu") M.SetEncoding(qp::meUU);
  if (D["priority"].text == "high") M.SetPriority(qp::ptHigh);
  if (D["priority"].text == "low") M.SetPriority(qp::ptLow);
  M.SetReturnReceipt(D["receipt"].boolean);
  for (const JsonValue& h : D["headers"].items) M.Headers().Add(h.text);
  for (const JsonValue& a : D["attachments"].items) {
    auto item = std::make_unique<qp::TmsAttItem>();
    item->SetFileName(a["name"].text);
    if (a.has("file")) item->Data() = qp::LoadFileData(a["file"].text);
    if (a.has("data")) item->Data() = a["data"].text;
    if (a.has("hex")) item->Data() = FromHex(a["hex"].text);
    if (a.has("type")) item->SetContentType(a["type"].text);
    const std::string& enc = a["encoding"].text;
    if (enc == "7bit") item->SetEncoding(qp::ae7Bit);
    if (enc == "base64") item->SetEncoding(qp::aeBase64);
    if (enc == "quoted-printable") item->SetEncoding(qp::aeQuotedPrintable);
    M.Attachments().Add(std::move(item));
  }
  if (D.has("contentType")) M.SetContentType(D["contentType"].text);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: msgcompose DESCRIPTION.json [OUTPUT]\n");
    return 2;
  }
  try {
    qp::TmsMessage message;
    Describe(qp::test::ParseJson(qp::LoadFileData(argv[1])), message);
    if (argc > 2) {
      message.SaveToFile(argv[2]);
    } else {
      std::ostringstream out;
      message.SaveToStream(out);
      std::cout << out.str();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "msgcompose: %s\n", e.what());
    return 1;
  }
  return 0;
}
