/*
 * Remembers which addresses a campaign has mailed, each with the time of its last sending, and
 * keeps them as a text file in the campaign's folder. Fold gives stored keys and lookups the same
 * form, so ASCII case and outer blanks make no difference. Load passes each usable line through
 * Add, and Save writes what Text makes of the map, sorted by folded address.
 */
#include "QmSends.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "KwAtomicFile.h"
#include "KwPaths.h"

namespace {

std::string Fold(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  size_t b = out.find_first_not_of(" \t\r\n"), e = out.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : out.substr(b, e - b + 1);
}

}  // namespace

bool TCampSends::Has(const std::string& Address) const { return sent_.count(Fold(Address)) > 0; }

void TCampSends::Add(const std::string& Address, const std::string& When) {
  const std::string key = Fold(Address);
  // An address sent to again keeps only the newer time; one that is blank after folding is not
  // recorded.
  if (!key.empty()) sent_[key] = When;
}

void TCampSends::Load(const std::string& Folder) {
  sent_.clear();
  std::ifstream in(Folder + "/" + kFileName, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string address = line.substr(tab + 1);
    // Damaged lines without an @ would otherwise count as members.
    if (address.find('@') == std::string::npos) continue;
    Add(address, line.substr(0, tab));
  }
}

std::string TCampSends::Text() const {
  std::ostringstream out;
  out << "# The members this campaign has mailed: the time of the sending, a tab, the address.\n";
  for (const auto& [address, when] : sent_) out << when << '\t' << address << '\n';
  return out.str();
}

void TCampSends::Save(const std::string& Folder) const {
  try {
    kw::MakeDirs(Folder, true);
    kw::WriteFileAtomic(Folder + "/" + kFileName, Text(), kw::kPrivateFileMode);
  } catch (const std::exception& e) {
    throw std::runtime_error("The list of members this campaign has mailed could not be written to the folder \"" +
                             Folder + "\": " + e.what());
  }
}
