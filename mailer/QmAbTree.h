#pragma once
// The address tree: the model behind the address-book window. Its leaves are e-mail addresses
// read from the address book's containers and the store's contact folders, its branches the
// distribution lists (and contact folders) they were found in. Rules it keeps:
//  - a leaf's text is address, Bar_Sep, sort-form name (or the two swapped); its node carries the
//    entry id and object type it was read from, so a ticked leaf is read again for its row;
//  - every container, contact folder and distribution list is entered once per walk (a set of
//    entry ids): loops and lists reachable two ways end there; every contact folder is entered,
//    whether or not it has folders of its own;
//  - duplicates among the leaves of one branch are found by a hash set of their addresses, ASCII
//    case folded, whatever the order of the leaves: large address books stay fast;
//  - the walks raise on any failure of the address book (a card file that cannot be read names
//    the file); the caller shows it and hands nothing over, so nothing is merged half.
// No widgets here: the window shows the tree and forwards clicks, finds and sorts to it.
#include <cstdint>
#include <memory>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace kw::mapi {
class AbContainer;
class AddrBook;
class MapiFolder;
class MsgStore;
class PropHolder;
}  // namespace kw::mapi
namespace kw::xls {
class TXLSBook;
}

// Between the two halves of a leaf's text.
extern const char* const Bar_Sep;

// State images of the nodes.
enum : int { asNoBox = 0, asUnticked = 1, asTicked = 2, asPartly = 4 };

class TAbNode {
 public:
  std::string Text;
  int StateIndex = asUnticked;
  std::string EntryId;  // empty on the fixed nodes
  int ObjType = 0;      // 0 fixed, 3 folder, 4 container, 5 contact item, 6 mail user, 8 distribution list
  // The entries of this address that the tree leaves out at this level (entry id, object type):
  // their fields fill what this entry's leave empty.
  std::vector<std::pair<std::string, int>> Alike;

  TAbNode* Parent() const { return parent_; }
  const std::vector<std::unique_ptr<TAbNode>>& Children() const { return children_; }
  bool HasChildren() const { return !children_.empty(); }
  TAbNode* AddChild(std::string text, std::string entryId, int objType, int state);
  // 0 for a top-level node.
  int Level() const;
  // The next node in tree order (children first, then siblings, then the parents' siblings).
  TAbNode* GetNext() const;
  TAbNode* NextSibling() const;
  int IndexInParent() const;
  size_t NodeCount() const;  // this node and everything below it

 private:
  friend class TAbTree;
  friend struct TAbNodeAccess;
  TAbNode* parent_ = nullptr;
  size_t index_ = 0;  // in the parent's children
  std::vector<std::unique_ptr<TAbNode>> children_;
};

// The nodes; the top-level nodes are the children of an invisible top.
class TAbTree {
 public:
  TAbTree();
  void Clear();
  TAbNode* Top() const { return top_.get(); }
  TAbNode* AddTop(std::string text, std::string entryId = {}, int objType = 0, int state = asUnticked);
  TAbNode* First() const;
  size_t NodeCount() const { return top_->NodeCount() - 1; }

 private:
  std::unique_ptr<TAbNode> top_;
};

// The merge counters the walks add into are the mail list's (ResetMergeCounters first).
// Fills the tree from the contact folders of the store: sub-folders as branches under Groups,
// contact items' first addresses under Contacts (skipped when ContactsNode is null), distribution
// lists as branches under Groups with their members.
void ParseContacts(kw::mapi::MsgStore& Store, kw::mapi::AddrBook& AddrBook, TAbNode* GroupsNode, TAbNode* ContactsNode);
// Fills the tree from an address-book container and everything below it: mail users flat under
// ContactsNode, distribution lists as branches under GroupsNode.
void ParseAddrBook(TAbNode* GroupsNode, kw::mapi::AbContainer& Container, kw::mapi::AddrBook& AddrBook,
                   TAbNode* ContactsNode);
// Sorts every node's children by text (locale-aware, case-sensitive).
void SortAbTree(TAbTree& Tree);
// Tidies FirstNode and its following siblings with everything below them: drops empty fixed
// nodes, containers, lists and folders and duplicate addresses, appends the address count to
// every branch holding one; returns the number of address leaves kept.
int CleanTree(TAbNode* FirstNode);
// Swaps the halves of every leaf's text and sorts the tree again.
void SwapAndSort(TAbTree& Tree);

// Ticking. A click on a node in state 1 or 4 ticks it, on 2 unticks it; a double click ticks it;
// a node without a box is left alone (false). Every node below takes the new state, every node
// above is worked out again from its children.
bool ClickAbNode(TAbNode* Node, bool DoubleClick);
void SetChildStates(TAbNode* Node);
void UpdateParentStates(TAbNode* Node);

// The first node from Start (else from the first node) in tree order whose text, ASCII upper
// case, contains Key (trimmed, upper-cased); null when none.
TAbNode* FindAbNode(const TAbTree& Tree, const TAbNode* Start, const std::string& Text);

// Writes the rows of the address workbook: the row and column counters of one LoadAddrList run.
class TAddrRowWriter {
 public:
  explicit TAddrRowWriter(kw::xls::TXLSBook& book) : book_(book) {}
  int Row() const { return row_; }
  // A row for an address; an address already written gets no second row: the cells of the later
  // entry fill those the first left empty, so the fuller of two cards counts.
  void BeginRow(const std::string& Addr);
  void SetAddrCell(int VarIndex, const std::string& Value);

 private:
  kw::xls::TXLSBook& book_;
  int row_ = 0, col_ = 0, target_ = 0;
  bool merging_ = false;
  std::map<std::string, int> rows_;  // upper-cased address -> its row
};
void AddOutlookContact(TAddrRowWriter& Writer, const kw::mapi::PropHolder* Contact, const std::string& Addr,
                       const std::string& Name);
void AddMailUser(TAddrRowWriter& Writer, const kw::mapi::PropHolder* MailUser, const std::string& Addr,
                 const std::string& Name);

// The ticked address leaves into Workbook (sheet 0, row 0 the variable names): a leaf read from a
// contact item is read again from the store, one read from a mail user from the address book.
// NameFirst tells which half of the leaf texts is the name. Returns the rows written.
int LoadAbAddrList(const TAbTree& Tree, bool NameFirst, kw::mapi::MsgStore* Store, kw::mapi::AddrBook* AddrBook,
                   kw::xls::TXLSBook& Workbook);
