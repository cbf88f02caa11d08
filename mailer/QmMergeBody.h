// A bulk run's message for each recipient, made from the run's template by encoding again only
// the lines that hold merge variables.
//
// The bulk-mail window encodes its memo once with the variables still in it, as a multipart
// message whose text/plain and text/html parts both carry the memo's text, quoted-printable. Every
// line of such a part encodes on its own (a line's bytes depend only on that line and on whether it
// is the part's first), so a recipient's message is the template's lines with the lines of the
// variables replaced by their merged and encoded text. Build checks this on the template itself
// (every line encoded alone must give the part's bytes exactly) and refuses any shape it cannot
// prove; Fill refuses a recipient whose values would change more than their own lines (a
// character outside the message's charset, a picture reference). The caller then makes that
// message whole, as before.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "QmUtil.h"
#include "ctMIME.h"

class TMergedBody {
 public:
  // `text` is the template both text parts of `mime` were set from, as last parsed by `vars`;
  // `mime` holds it encoded. False (and Ready() false) when the message is not of the shape above.
  bool Build(const std::string& text, const ctMIME::TEmailServerMime& mime, const TVarList& vars);
  void Clear();
  bool Ready() const { return ready_; }

  // The recipient's body lines (each without its CR LF) into `body`, and the encoded message's
  // size into `bytes`; false, with `body` unspecified, when this recipient's message has to be
  // made whole.
  bool Fill(std::vector<std::string>& body, const TVarCells& cells, size_t& bytes) const;
  // The template's own header block, the same for every recipient.
  const std::string& Header() const { return header_; }

 private:
  // A run of whole template lines that hold variables, and where its encoded lines stand among
  // the body lines of each text part.
  struct Chunk {
    size_t from = 0, to = 0;   // bytes of the template
    bool atPartStart = false;  // the part's first line (encoded from column 0)
    bool endsPart = false;     // the part's last line, without a line break
    size_t lineCount = 0;      // body lines of its template encoding (in each part)
    size_t bodyLine[2] = {0, 0};
    size_t encodedBytes = 0;
  };
  bool EncodeLines(std::string_view text, std::string& out, bool atPartStart) const;
  bool Personal(std::string_view merged) const;

  bool ready_ = false;
  int later_ = 1;           // the text part that comes later in the message
  bool cleanUtf8_ = false;  // the template did not fit the charset: its parts are UTF-8
  std::string charset_;
  std::string text_;
  std::string header_;
  const TVarList* vars_ = nullptr;
  std::vector<std::string> lines_;  // the template's body lines
  size_t bytes_ = 0;                // the template's encoded size
  std::vector<Chunk> chunks_;
};
