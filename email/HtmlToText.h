#pragma once
// The plain-text rendering of an HTML text, for the plain alternative of a message.
#include <string>
#include <string_view>

namespace ctMIME {

// A plain-text rendering of an HTML text: head, scripts and styles dropped, tags removed, blocks
// and line breaks kept as lines, entities decoded, link targets kept as text in angle brackets.
std::string HtmlToPlainText(std::string_view html);
// The blanks that separate words and attributes in HTML.
bool IsHtmlSpace(char c);

}  // namespace ctMIME
