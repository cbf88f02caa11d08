// Any bytes as a vCard file: every card found is turned into an address-book card.
#include <cstddef>
#include <cstdint>
#include <string>

#include "KwVCard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kw::mapi;
  std::string problem;
  for (auto& card : ParseVCards(std::string(reinterpret_cast<const char*>(data), size), &problem)) {
    AbCard a = MakeAbCard(card);
    (void)a;
  }
  return 0;
}
