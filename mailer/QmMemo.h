#pragma once
// The memo of the main window without its widgets: reading a memo file, turning every local
// picture it references into an embedded JPEG named as "cid:" + name, taking a draft of the mail
// store's Drafts folder with its pictures, the fixed values of a memo's value workbook and the
// list of the memo's variables.
//
// Rules this unit keeps:
//  - only local files become embedded pictures; "http:", "https:", "//", "data:" and "cid:"
//    sources are left as they stand;
//  - every embedded name is a plain file name ending in ".JPG", without blanks, and unique within
//    the memo ("a.JPG", "a-2.JPG"): a campaign folder stores each picture under it;
//  - a memo that cannot be prepared (missing or unreadable picture, unclosed quote, frames) is
//    refused with a message naming the cause; the pictures gathered so far are dropped and the
//    caller's memo stays as it was.
#include "KwPicture.h"
#include <memory>
#include <string>
#include <vector>

#include "QmUtil.h"

namespace kw::mapi {
class MapiMessage;
}

// The whole memo file as bytes ('' for an empty file). A file that cannot be opened shows
// "Read-Memo-File: Cannot open File=..." and ends in a silent abort (kw::EAbort).
std::string ReadMemoFile(const std::string& FileName);

// The memo with every local picture reference rewritten to "cid:" + its embedded name and the
// pictures added to Embed as JPEG data; relative names are resolved against BaseFolder. '' when
// the memo is refused (after its message).
std::string PrepareMemoHtml(const std::string& Html, const std::string& BaseFolder, TEmbedList& Embed);

// The pictures a saved campaign's memo references as "cid:" + name, read from the files of that
// name in Folder into Embed (names already in Embed are left as they are; a missing file is left
// to the preview's message).
void LoadCampaignPictures(const std::string& Html, const std::string& Folder, TEmbedList& Embed);

// A local picture file as JPEG data; none after the message "Load-Graphics-Prep: ...".
std::optional<std::string> LoadGraphicsPrep(const std::string& FileName, const std::string& BaseFolder,
                                            kw::TPictureBudget* Budget = nullptr);

// The name a picture is embedded under: the file's name with ".JPG" for its extension, blanks and
// characters that a content id or a file name cannot hold as "_", made unique in Embed by "-2",
// "-3", ... before the extension.
std::string EmbedNameFor(const std::string& Reference, const TEmbedList& Embed);

// The index of the embedded picture of that name (ignoring case), or -1.
int FindEmbed(const TEmbedList& Embed, const std::string& Name);

// A draft's HTML body with the pictures it references embedded into Embed; '' after the message
// "No text in the Drafts message." when the draft has no HTML.
std::string LoadMemoOutlook(const kw::mapi::MapiMessage& Message, TEmbedList& Embed);
void OutlookLoadEmbedFiles(const kw::mapi::MapiMessage& Message, std::string& Html, TEmbedList& Embed);
// Replaces the reference at Pos (0-based, the content id's first character) by "cid:" + name,
// quoted as its neighbours are.
void BuildCidOutlook(size_t Pos, const std::string& ContentId, const std::string& DisplayName, std::string& Html);

// Fixed values from a memo's value workbook (row 0 variable names, row 1 values). Returns the
// info text to show ('' when the workbook is empty).
std::string ReadVar(const std::string& FileName);

// The distinct table variables of the occurrences last parsed, in order of first occurrence.
std::vector<TVarItem*> FillMemoVarList();
