#pragma once
// Inside the mail store: the Maildir folder class and the contact folders over the address book.
#include <memory>
#include <string>
#include <vector>

#include "KwMapi.h"

namespace kw::mapi {

class MaildirFolder : public MapiFolder {
 public:
  MaildirFolder(std::shared_ptr<MsgStore> store, std::string key);
  std::string Dir() const;
  const std::string& Key() const { return key_; }  // "" for the Inbox, ".Name", ".Parent.Child"
  std::vector<std::string> ChildKeys() const;
  std::vector<std::string> MessageFiles() const;  // cur/ and new/, in the order of their unique names

  MapiTable HierarchyTable(int flags = 0) const override;
  MapiTable ContentsTable(int flags = 0) const override;
  size_t Count() const override;
  std::shared_ptr<MapiMessage> CreateMessage(const std::string& messageClass) override;
  std::shared_ptr<MapiMessage> OpenMessage(const EntryId& id, int flags = 0) const override;
  std::shared_ptr<MapiFolder> CreateFolder(const std::string& name, const std::string& comment, bool openIfExists,
                                           const std::string& folderClass = "IPF.Note") override;
  void CopyMessage(const EntryId& id, MapiFolder& dest, bool move) override;
  void DeleteMessage(const EntryId& id) override;

 private:
  std::shared_ptr<MsgStore> store_;
  std::string key_;
};

std::shared_ptr<MapiMessage> LoadMessage(std::shared_ptr<MsgStore> store, const std::string& dir,
                                         const std::string& file);
EntryId FolderEntryId(const std::string& key);

// Contact folders: the vCard collections seen as folders of contact items and distribution lists.
std::shared_ptr<MapiFolder> OpenContactFolder(std::shared_ptr<MsgStore> store, const std::string& collection);
std::shared_ptr<MapiFolder> OpenContactFolderById(std::shared_ptr<MsgStore> store, const EntryId& id);
std::shared_ptr<MapiMessage> OpenContactMessage(std::shared_ptr<MsgStore> store, const EntryId& id);

}  // namespace kw::mapi
