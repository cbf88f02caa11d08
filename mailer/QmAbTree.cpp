/*
 * Gathers contacts, distribution lists and address book users into a tree of tickable nodes, then
 * turns the ticked leaves into worksheet rows. ParseContacts and ParseAddrBook add leaves whose
 * text is address, separator, name; CleanTree drops empty branches and folds leaves of one address
 * together, keeping the extra entries in Alike. CleanTree reads the address from before the
 * separator, so it has to run before SwapAndSort puts the name first. Ticks spread down and up
 * from a clicked node, and LoadAbAddrList opens the entries behind each ticked leaf and has
 * TAddrRowWriter merge them by address.
 */
#include "QmAbTree.h"

#include <QCollator>
#include <QString>

#include <algorithm>
#include <functional>
#include <numeric>
#include <unordered_set>

#include "KwLogr.h"
#include "KwMapi.h"
#include "KwPrompt.h"
#include "KwUtil.h"
#include "QmKwsImport.h"
#include "QmUtil.h"
#include "XLSBook.h"

using namespace kw::mapi;

// Joins the two halves of a leaf's text. Readers split at its first occurrence, and a text without
// it is taken for a branch.
const char* const Bar_Sep = "   |   ";

// The tidying and sorting reorder a node's children.
struct TAbNodeAccess {
  static std::vector<std::unique_ptr<TAbNode>>& Children(TAbNode* n) { return n->children_; }
  // Has to follow every reordering or removal in children_: NextSibling, and so every walk of the
  // tree, finds its way by index_.
  static void Reindex(TAbNode* n) {
    for (size_t i = 0; i < n->children_.size(); ++i) n->children_[i]->index_ = i;
  }
};

namespace {

const std::string kBarSep = Bar_Sep;

using kw::LowerAscii;

// Exchange directory names begin this way and are not SMTP addresses, so the callers refuse them.
bool StartsWithX400(const std::string& addr) { return addr.size() >= 3 && LowerAscii(addr.substr(0, 3)) == "/o="; }

// The name as the leaves show it: last name first (empty when the parser finds no last name).
std::string SortFormName(const std::string& name) {
  try {
    return ParseName(name).SortName;
  } catch (const ENameParseException&) {
    return {};
  }
}

std::string LeafText(const std::string& addr, const std::string& name) { return addr + kBarSep + name; }

// Removes the first occurrence of what (ASCII case folded) from text.
std::string RemoveNoCase(const std::string& text, const std::string& what) {
  // ASCII folding keeps the length, so an offset found in the folded copy also holds in the
  // original text.
  size_t at = LowerAscii(text).find(LowerAscii(what));
  if (at == std::string::npos) return text;
  return text.substr(0, at) + text.substr(at + what.size());
}

// Every "IPM." removed (any case), trimmed.
std::string BareClass(const std::string& cls) {
  std::string out;
  const std::string lower = LowerAscii(cls);
  for (size_t i = 0; i < cls.size();) {
    // Near the end of the text fewer than four characters are compared, which cannot match, so no
    // length check is needed.
    if (lower.compare(i, 4, "ipm.") == 0) {
      i += 4;
    } else {
      out += cls[i++];
    }
  }
  return kw::Trim(out);
}

// The entry ids entered by one walk: the address book here compares entry ids byte for byte.
using TVisited = std::unordered_set<std::string>;

// Reads the contacts folder and all below it. Contacts land flat under contacts_ and lists flat
// under groups_, whatever folder they came from; only the sub-folders themselves are nested. A
// null contacts_ means that just the lists are wanted.
class TContactWalk {
 public:
  TContactWalk(MsgStore& store, AddrBook& book, TAbNode* groups, TAbNode* contacts)
      : store_(store), book_(book), groups_(groups), contacts_(contacts) {}

  void Run() {
    // A store without a contacts folder ends the run with an exception instead of giving an empty
    // tree.
    std::shared_ptr<MapiFolder> folder = store_.OpenFolderByType(FOLDER_CONTACTS, 1, 0);
    if (!folder) throw EQmAssertion("QmData.Parse-Contacts: no contacts folder");
    // The tag of the first address, from a scratch contact item that is never saved.
    email1_ = folder->CreateMessage("IPM.Contact")->PropByName(PSETID_Address, LID_EMAIL1_ADDRESS).PropTag();
    Folder(groups_, *folder);
  }

 private:
  void Folder(TAbNode* node, MapiFolder& folder) {
    MapiTable h = folder.HierarchyTable(0);
    h.SetColumns({PR_ENTRYID, PR_DISPLAY_NAME, PR_OBJECT_TYPE, PR_SUBFOLDERS});
    for (bool ok = h.First(); ok; ok = h.Next()) {
      // Every sub-folder is entered, whether or not it has folders of its own.
      const std::string id = h.FieldByTag(PR_ENTRYID).AsBinary();
      // Recording the id before going down keeps a folder that turns up twice from being entered
      // again, which also ends any loop.
      if (id.empty() || !visited_.insert(id).second) continue;
      TAbNode* branch = node->AddChild(h.FieldByTag(PR_DISPLAY_NAME).AsString(), id,
                                       static_cast<int>(h.FieldByTag(PR_OBJECT_TYPE).AsInteger()), asUnticked);
      std::shared_ptr<MapiFolder> sub = store_.OpenFolder(id, 0);
      if (sub) Folder(branch, *sub);
    }
    MapiTable t = folder.ContentsTable(0);
    // The address is a named property whose tag differs between stores, so email1_ must be set by
    // Run before this column list is built.
    t.SetColumns({PR_ENTRYID, PR_DISPLAY_NAME, PR_OBJECT_TYPE, PR_MESSAGE_CLASS, email1_});
    for (bool ok = t.First(); ok; ok = t.Next()) {
      const std::string name = kw::Trim(t.FieldByTag(PR_DISPLAY_NAME).AsString());
      if (name.empty()) continue;
      const std::string id = t.FieldByTag(PR_ENTRYID).AsBinary();
      // "IPM.Contact" becomes "contact" and "IPM.DistList" becomes "distlist". A derived class
      // such as "IPM.Contact.Custom" gives "contact.custom" and is passed over.
      const std::string cls = LowerAscii(BareClass(t.FieldByTag(PR_MESSAGE_CLASS).AsString()));
      if (cls == "contact") {
        if (contacts_)
          ContactAddrs(id, static_cast<int>(t.FieldByTag(PR_OBJECT_TYPE).AsInteger()),
                       kw::Trim(t.FieldByTag(email1_).AsString()), name);
      } else if (cls == "distlist") {
        if (!visited_.insert(id).second) continue;
        std::shared_ptr<MapiMessage> list = store_.OpenMessage(id, 0);
        if (list) DistList(id, *list, name);
      }
    }
  }

  // Refuses a contact without a usable SMTP address and counts it as Invalid. An empty sort name
  // does not stop it: the leaf then ends with the separator.
  void ContactAddrs(const std::string& id, int objType, const std::string& addr, const std::string& name) {
    if (addr.empty() || StartsWithX400(addr) || !kw::IsValidEmail(addr)) {
      ++MergeCounters.Invalid;
      return;
    }
    ++MergeCounters.Added;
    contacts_->AddChild(LeafText(addr, SortFormName(name)), id, objType, asUnticked);
  }

  // Adds the list as a branch and its members as leaves. Each member is opened by its own entry id
  // first and by its one-off copy second; one that opens neither way, or that has no name or no
  // address, is left out. MergeCounters stays unchanged here.
  void DistList(const std::string& id, const PropHolder& list, const std::string& name) {
    TAbNode* branch = groups_->AddChild(name, id, MAPI_DISTLIST, asUnticked);
    std::vector<std::string> members = list.PropByName(PSETID_Address, LID_DISTLIST_MEMBERS).AsMultiBinary();
    // Unwrapped in place, so that position i still matches oneOffs[i] and the leaf stores the id
    // that was really opened.
    for (auto& m : members) m = book_.UnwrapEntryId(m);
    const std::vector<std::string> oneOffs = list.PropByName(PSETID_Address, LID_DISTLIST_ONEOFFS).AsMultiBinary();
    MapiSession& session = store_.Session();
    for (size_t i = 0; i < members.size(); ++i) {
      std::shared_ptr<PropHolder> member;
      std::string memberId = members[i];
      int type = 0;
      try {
        member = session.OpenEntry(memberId, 0, &type);
      } catch (const std::exception&) {
        // A member that cannot be opened, such as a deleted contact, must not end the whole list;
        // the null pointer leads on to the one-off copy.
        member.reset();
      }
      if (!member && i < oneOffs.size() && !oneOffs[i].empty()) {
        // The id changes along with the entry, since LoadAbAddrList later opens the leaf by this
        // id and the type returned with it.
        memberId = oneOffs[i];
        try {
          member = session.OpenEntry(memberId, 0, &type);
        } catch (const std::exception&) {
          member.reset();
        }
      }
      if (!member) continue;
      std::string memberName = kw::Trim(member->PropByTag(PR_DISPLAY_NAME).AsString());
      if (memberName.empty() || StartsWithX400(memberName)) continue;
      // "Jane Doe (E-mail)" becomes "Jane Doe", so the mark does not reach the name parser.
      memberName = kw::Trim(RemoveNoCase(memberName, "(E-mail)"));
      // The first source that is not empty wins: the SMTP address, then the general address, then
      // the contact's first address property.
      std::string addr = kw::Trim(member->PropByTag(PR_SMTP_ADDRESS).AsString());
      if (addr.empty()) addr = kw::Trim(member->PropByTag(PR_EMAIL_ADDRESS).AsString());
      if (addr.empty()) addr = kw::Trim(member->PropByName(PSETID_Address, LID_EMAIL1_ADDRESS).AsString());
      if (addr.empty()) continue;
      // A one-off member without a name of its own is named by its address, which is no name to
      // parse.
      const std::string shown = memberName.find('@') != std::string::npos ? memberName : SortFormName(memberName);
      // Without a contacts node the members get no box of their own and follow the tick of their
      // list.
      branch->AddChild(LeafText(addr, shown), memberId, type, contacts_ ? asUnticked : asNoBox);
    }
  }

  MsgStore& store_;
  AddrBook& book_;
  TAbNode* groups_;
  TAbNode* contacts_;
  uint32_t email1_ = 0;
  TVisited visited_;
};

// Walks an address book container with its sub-containers and lists. All share visited_, so two
// lists that contain each other still come to an end.
class TAddrBookWalk {
 public:
  TAddrBookWalk(AddrBook& book, TAbNode* groups, TAbNode* contacts) : book_(book), groups_(groups), contacts_(contacts) {}

  // Mail users go under node, which is a list's branch or contacts_. With a null node they are
  // skipped, while lists and sub-containers are still followed.
  void Container(TAbNode* node, AbContainer& container) {
    MapiTable h = container.HierarchyTable(0);
    h.SetColumns({PR_ENTRYID, PR_DISPLAY_NAME, PR_OBJECT_TYPE, PR_NORMALIZED_SUBJECT});
    for (const PropHolder& row : h.Rows()) SubContainer(row.PropByTag(PR_ENTRYID).AsBinary());
    MapiTable t = container.ContentsTable(0);
    t.SetColumns({PR_ENTRYID, PR_DISPLAY_NAME, PR_OBJECT_TYPE, PR_EMAIL_ADDRESS, PR_SMTP_ADDRESS, PR_NORMALIZED_SUBJECT});
    for (const PropHolder& row : t.Rows()) {
      const std::string id = row.PropByTag(PR_ENTRYID).AsBinary();
      const std::string name = GetContactName(row);
      switch (row.PropByTag(PR_OBJECT_TYPE).AsInteger()) {
        case MAPI_ABCONT:
          SubContainer(id);
          break;
        case MAPI_MAILUSER:
          if (node) MailUser(node, id, row, name);
          break;
        case MAPI_DISTLIST: {
          // A list nested in another gets its own branch directly under groups_, not inside the
          // outer one, and is read once however often it appears.
          if (!visited_.insert(id).second) break;
          // A null groups_ is accepted until the first list turns up.
          if (!groups_) throw EQmAssertion("QmData.Parse-AddrBook: Groups node is nil");
          TAbNode* branch = groups_->AddChild(name, id, MAPI_DISTLIST, asUnticked);
          std::shared_ptr<AbContainer> list = book_.OpenContainer(id, 0, 0);
          if (list) Container(branch, *list);
          break;
        }
        default:
          break;
      }
    }
  }

 private:
  // Sub-containers get no node of their own: their mail users all land under Contacts.
  void SubContainer(const std::string& id) {
    if (id.empty() || !visited_.insert(id).second) return;
    std::shared_ptr<AbContainer> sub = book_.OpenContainer(id, 0, 0);
    if (sub) Container(contacts_, *sub);
  }

  // The order of the tests decides which counter moves: an entry lacking both name and address
  // counts under BlankNames, while a "/o=" address counts under Invalid whatever its name. Each
  // entry moves exactly one counter.
  void MailUser(TAbNode* node, const std::string& id, const PropHolder& row, const std::string& name) {
    // For Exchange users the general address is often a directory name, so the SMTP property is
    // asked first.
    std::string addr = kw::Trim(row.PropByTag(PR_SMTP_ADDRESS).AsString());
    if (addr.empty()) addr = kw::Trim(row.PropByTag(PR_EMAIL_ADDRESS).AsString());
    if (StartsWithX400(addr)) {
      ++MergeCounters.Invalid;
      return;
    }
    const std::string sortName = SortFormName(name);
    if (sortName.empty()) {
      ++MergeCounters.BlankNames;
      return;
    }
    if (addr.empty() || !kw::IsValidEmail(addr)) {
      ++MergeCounters.Invalid;
      return;
    }
    ++MergeCounters.Added;
    node->AddChild(LeafText(addr, sortName), id, MAPI_MAILUSER, contacts_ ? asUnticked : asNoBox);
  }

  AddrBook& book_;
  TAbNode* groups_;
  TAbNode* contacts_;
  TVisited visited_;
};

// Sorts one level, then each level below it. Equal texts keep their former order.
void SortAbNodesBy(TAbNode* parent, const QCollator& collator) {
  auto& nodes = TAbNodeAccess::Children(parent);
  if (nodes.size() > 1) {
    std::vector<QCollatorSortKey> keys;
    keys.reserve(nodes.size());
    // One key per node is built up front, so the comparisons need not collate the texts again.
    for (auto& n : nodes) keys.push_back(collator.sortKey(QString::fromStdString(n->Text)));
    // Positions are sorted instead of the nodes, because keys and nodes must stay matched. An
    // order of 2, 0, 1 means that the third node comes first.
    std::vector<size_t> order(nodes.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a].compare(keys[b]) < 0; });
    std::vector<std::unique_ptr<TAbNode>> sorted;
    sorted.reserve(nodes.size());
    // This leaves null pointers in nodes, so nothing may walk the tree until the sorted vector has
    // replaced it.
    for (size_t i : order) sorted.push_back(std::move(nodes[i]));
    nodes = std::move(sorted);
    TAbNodeAccess::Reindex(parent);
  }
  for (auto& n : nodes) SortAbNodesBy(n.get(), collator);
}

// The node after node's whole sub-tree in tree order.
TAbNode* NextPastChildren(const TAbNode* node) {
  for (const TAbNode* n = node; n; n = n->Parent()) {
    if (TAbNode* s = n->NextSibling()) return s;
    if (n->Parent() && !n->Parent()->Parent()) return nullptr;  // past the last top-level node
  }
  return nullptr;
}

}  // namespace

// ---- nodes -----------------------------------------------------------------------------------

TAbNode* TAbNode::AddChild(std::string text, std::string entryId, int objType, int state) {
  auto n = std::make_unique<TAbNode>();
  n->Text = std::move(text);
  n->EntryId = std::move(entryId);
  n->ObjType = objType;
  n->StateIndex = state;
  n->parent_ = this;
  n->index_ = children_.size();
  children_.push_back(std::move(n));
  return children_.back().get();
}

// The tree's hidden top gives -1, a top-level node 0 and its children 1. LoadAbAddrList depends on
// these numbers.
int TAbNode::Level() const {
  int level = -1;
  for (const TAbNode* p = parent_; p; p = p->parent_) ++level;
  return level;
}

int TAbNode::IndexInParent() const { return parent_ ? static_cast<int>(index_) : -1; }

TAbNode* TAbNode::NextSibling() const {
  if (!parent_) return nullptr;
  const auto& sibs = parent_->children_;
  return index_ + 1 < sibs.size() ? sibs[index_ + 1].get() : nullptr;
}

// Steps in depth-first order: first child, else whatever follows the sub-tree.
TAbNode* TAbNode::GetNext() const {
  if (!children_.empty()) return children_.front().get();
  return NextPastChildren(this);
}

// Counts the node itself too, so a leaf gives 1.
size_t TAbNode::NodeCount() const {
  size_t n = 1;
  for (auto& c : children_) n += c->NodeCount();
  return n;
}

// The top node is never null, so even a top-level node has a parent, which sibling steps and
// CleanTree need.
TAbTree::TAbTree() : top_(std::make_unique<TAbNode>()) {}

// Frees all nodes but keeps the top itself. Pointers to the freed nodes must not be used
// afterwards.
void TAbTree::Clear() { top_->children_.clear(); }

TAbNode* TAbTree::AddTop(std::string text, std::string entryId, int objType, int state) {
  return top_->AddChild(std::move(text), std::move(entryId), objType, state);
}

TAbNode* TAbTree::First() const { return top_->children_.empty() ? nullptr : top_->children_.front().get(); }

// ---- building --------------------------------------------------------------------------------

void ParseContacts(MsgStore& Store, AddrBook& Book, TAbNode* GroupsNode, TAbNode* ContactsNode) {
  if (!GroupsNode) throw EQmAssertion("QmData.Parse-Contacts: Groups node is nil");
  TContactWalk(Store, Book, GroupsNode, ContactsNode).Run();
}

// Each call starts with its own record of visited ids, so entries reached by two calls appear
// twice until CleanTree merges them.
void ParseAddrBook(TAbNode* GroupsNode, AbContainer& Container, AddrBook& Book, TAbNode* ContactsNode) {
  TAddrBookWalk(Book, GroupsNode, ContactsNode).Container(ContactsNode, Container);
}

void SortAbTree(TAbTree& Tree) {
  // Compares by the rules of the default locale, not by byte value, so accented names fall where a
  // reader expects them.
  QCollator collator;
  collator.setCaseSensitivity(Qt::CaseSensitive);
  SortAbNodesBy(Tree.Top(), collator);
}

namespace {

// Cleans the children of parent from position from onwards and returns how many addresses remain
// below them. Sub-trees are cleaned before their branch is judged, so a folder emptied by the
// cleaning is itself removed.
int CleanTreeLevel(TAbNode* parent, size_t from) {
  auto& nodes = TAbNodeAccess::Children(parent);
  std::vector<std::unique_ptr<TAbNode>> kept;
  kept.reserve(nodes.size());
  // The siblings before from are carried over untouched; they would be lost when kept replaces the
  // vector.
  for (size_t i = 0; i < from && i < nodes.size(); ++i) kept.push_back(std::move(nodes[i]));
  // The map belongs to one level, so an address may stay once in each of several lists.
  std::unordered_map<std::string, TAbNode*> keys;  // the leaves kept at this level by address, case folded
  int result = 0;
  for (size_t i = from; i < nodes.size(); ++i) {
    std::unique_ptr<TAbNode>& node = nodes[i];
    if (node->HasChildren()) {
      const int n = CleanTreeLevel(node.get(), 0);
      if (n > 0) {
        // "Friends" with three addresses becomes "Friends  (3 addresses)", nested ones included.
        // The text is appended to, so a second cleaning would add a second count.
        node->Text += "  (" + std::to_string(n) + " addresses)";
        result += n;
      }
      // A contact folder whose contacts and lists all went elsewhere shows nothing of its own.
      if (node->ObjType == MAPI_FOLDER && !node->HasChildren()) continue;
      kept.push_back(std::move(node));
      continue;
    }
    switch (node->ObjType) {
      case 0:
      case MAPI_ABCONT:
      case MAPI_DISTLIST:
      case MAPI_FOLDER:
        // A node not moved into kept is destroyed when kept takes the vector's place.
        continue;  // an empty fixed node, container, list or folder
      case MAPI_MESSAGE:
      case MAPI_MAILUSER: {
        const size_t sep = node->Text.find(kBarSep);
        // The parsers put a non-empty address in front of the separator, so anything else here is
        // a broken leaf and stops the cleaning.
        if (sep == std::string::npos || sep == 0) throw EQmAssertion("No Bar_Sep in Node.Text=" + node->Text);
        // If the address is known, at points to the leaf kept first. That raw pointer outlives the
        // move into kept, since only ownership changes hands.
        auto [at, added] = keys.emplace(LowerAscii(kw::Trim(node->Text.substr(0, sep))), node.get());
        if (!added) {  // a duplicate: its fields still count
          // Three leaves of one address end as one leaf with two Alike entries, counted once.
          at->second->Alike.emplace_back(node->EntryId, node->ObjType);
          continue;
        }
        ++result;
        kept.push_back(std::move(node));
        continue;
      }
      default:
        kw::ShowMessage("QmData.Clean-Tree: Unknown Node ObjType=" + std::to_string(node->ObjType) + " " + node->Text,
                        kw::PromptKind::Warning);
        kept.push_back(std::move(node));
        continue;
    }
  }
  nodes = std::move(kept);
  TAbNodeAccess::Reindex(parent);
  return result;
}

}  // namespace

// Cleans FirstNode and the siblings after it. FirstNode needs a parent, so the tree's top will not
// do, and it may itself be removed, so the caller should not go on using it.
int CleanTree(TAbNode* FirstNode) {
  if (!FirstNode) return 0;
  return CleanTreeLevel(FirstNode->Parent(), size_t(FirstNode->IndexInParent()));
}

// Turns "address | name" into "name | address", then sorts by the new front part. A leaf with both
// parts filled is turned back by another call, so the caller has to know the current order and
// pass it to LoadAbAddrList as NameFirst.
void SwapAndSort(TAbTree& Tree) {
  kw::StartClock("QmData.Swap-And-Sort");
  // A std::function, because a plain lambda cannot call itself by name.
  std::function<void(TAbNode*)> swap = [&](TAbNode* node) {
    for (auto& c : node->Children()) {
      const size_t p = c->Text.find(kBarSep);
      // Branch texts have no separator and stay as they are.
      if (p != std::string::npos && p > 0)
        c->Text = kw::Trim(c->Text.substr(p + kBarSep.size())) + kBarSep + kw::Trim(c->Text.substr(0, p));
      swap(c.get());
    }
  };
  swap(Tree.Top());
  SortAbTree(Tree);
  kw::StopClock("QmData.Swap-And-Sort");
}

// ---- ticking and finding ----------------------------------------------------------------------

bool ClickAbNode(TAbNode* Node, bool DoubleClick) {
  if (!Node || Node->StateIndex == asNoBox) return false;
  // A double click ticks whatever the state was. A single click clears a ticked node and ticks an
  // unticked or partly ticked one.
  if (DoubleClick) Node->StateIndex = asTicked;
  else Node->StateIndex = Node->StateIndex == asTicked ? asUnticked : asTicked;
  SetChildStates(Node);
  UpdateParentStates(Node);
  return true;
}

// Overwrites asNoBox as well, which is how list members without a box become ticked with their
// list and so reach the worksheet.
void SetChildStates(TAbNode* Node) {
  for (auto& c : Node->Children()) {
    c->StateIndex = Node->StateIndex;
    SetChildStates(c.get());
  }
}

void UpdateParentStates(TAbNode* Node) {
  // Goes from the bottom up, as each parent is judged by children already updated, and stops
  // before the hidden top.
  for (TAbNode* p = Node->Parent(); p && p->Parent(); p = p->Parent()) {
    bool all2 = true, all1 = true;
    for (auto& c : p->Children()) {
      all2 = all2 && c->StateIndex == asTicked;
      all1 = all1 && c->StateIndex == asUnticked;
    }
    // One ticked and one unticked child give asPartly, and every ancestor then becomes asPartly
    // too, since its children no longer agree.
    p->StateIndex = all2 ? asTicked : all1 ? asUnticked : asPartly;
  }
}

// Looks for Text anywhere in a node's text, ignoring case. Start itself is tested, so finding the
// next match means starting from the node after the last one. The search does not wrap round;
// blank text finds nothing.
TAbNode* FindAbNode(const TAbTree& Tree, const TAbNode* Start, const std::string& Text) {
  const std::string key = UpperText(kw::Trim(Text));
  if (key.empty()) return nullptr;
  for (const TAbNode* n = Start ? Start : Tree.First(); n; n = n->GetNext())
    if (UpperText(n->Text).find(key) != std::string::npos) return const_cast<TAbNode*>(n);
  return nullptr;
}

// ---- rows ------------------------------------------------------------------------------------

void TAddrRowWriter::BeginRow(const std::string& Addr) {
  col_ = 0;
  const std::string key = UpperText(kw::Trim(Addr));
  auto it = rows_.find(key);
  if (it != rows_.end()) {
    target_ = it->second;
    merging_ = true;
    return;
  }
  target_ = ++row_;
  merging_ = false;
  // A blank address is not remembered, so such entries each get a row of their own instead of
  // merging with one another.
  if (!key.empty()) rows_[key] = target_;
}

// The column follows from the order of the calls, not from VarIndex: calls with 1, 3 and 4 fill
// columns 1, 2 and 3. Each entry must therefore make the same calls in the same order, empty
// values included.
void TAddrRowWriter::SetAddrCell(int VarIndex, const std::string& Value) {
  ++col_;
  kw::xls::TSheet& sheet = book_.Sheets().Items(0);
  // The headings in row 0 are written along with the first data row, so a run without entries
  // leaves none.
  if (target_ == 1 && !merging_) {
    if (VarIndex == 1) sheet.SetAsString(0, 0, VarList.VarName(0));
    sheet.SetAsString(col_, 0, VarList.VarName(VarIndex));
  }
  // A second entry of one address fills what the first left empty.
  if (merging_ && !kw::Trim(sheet.GetAsString(col_, target_)).empty()) return;
  sheet.SetAsString(col_, target_, ImportCellText(Value));
}

namespace {

std::string Prop(const PropHolder& p, uint32_t tag) { return p.PropByTag(tag).AsString(); }

std::string GenderText(const PropHolder& p) {
  // The value is read as text and its first digit decides; any other value, or none, leaves the
  // cell empty.
  const std::string g = p.PropByTag(PR_GENDER).AsString();
  if (!g.empty() && g[0] == '1') return "Female";
  if (!g.empty() && g[0] == '2') return "Male";
  return {};
}

// The person's columns after the birthday, the same for both kinds of entry.
void WritePerson(TAddrRowWriter& w, const PropHolder& p, const std::string& Addr, const std::string& Name,
                 const std::function<std::string()>& birthday) {
  w.BeginRow(Addr);
  // The entry's own name parts (a card's structured name) stand as they are; only an entry with a
  // whole name alone has it parsed, and an address standing in for a name gives no name.
  TParsedName n;
  if (!kw::Trim(Prop(p, PR_GIVEN_NAME)).empty() || !kw::Trim(Prop(p, PR_SURNAME)).empty()) {
    n.Prefix = Prop(p, PR_DISPLAY_NAME_PREFIX);
    n.First = Prop(p, PR_GIVEN_NAME);
    n.Middle = Prop(p, PR_MIDDLE_NAME);
    n.Last = Prop(p, PR_SURNAME);
    n.Suffix = Prop(p, PR_GENERATION);
  } else if (Name.find('@') == std::string::npos) {
    try {
      n = ParseName(Name);
    } catch (const ENameParseException&) {
    }
  }
  w.SetAddrCell(1, Addr);
  // A parsed name may lack a prefix that the entry holds separately. First and last name need no
  // such fallback, because parsing takes place only when both of those properties are blank.
  w.SetAddrCell(3, !kw::Trim(n.Prefix).empty() ? n.Prefix : Prop(p, PR_DISPLAY_NAME_PREFIX));
  w.SetAddrCell(4, n.First);
  w.SetAddrCell(5, !kw::Trim(n.Middle).empty() ? n.Middle : Prop(p, PR_MIDDLE_NAME));
  w.SetAddrCell(6, n.Last);
  w.SetAddrCell(7, !kw::Trim(n.Suffix).empty() ? n.Suffix : Prop(p, PR_GENERATION));
  w.SetAddrCell(8, GenderText(p));
  w.SetAddrCell(9, birthday());
  w.SetAddrCell(10, Prop(p, PR_SPOUSE_NAME));
  w.SetAddrCell(11, Prop(p, PR_HOME_ADDRESS_STREET));
  w.SetAddrCell(12, Prop(p, PR_HOME_ADDRESS_POST_OFFICE_BOX));
  w.SetAddrCell(13, Prop(p, PR_HOME_ADDRESS_CITY));
  w.SetAddrCell(14, Prop(p, PR_HOME_ADDRESS_STATE_OR_PROVINCE));
  w.SetAddrCell(15, Prop(p, PR_HOME_ADDRESS_POSTAL_CODE));
  w.SetAddrCell(16, kw::NormalizePhoneDigits(Prop(p, PR_HOME_TELEPHONE_NUMBER)));
  w.SetAddrCell(17, Prop(p, PR_COMPANY_NAME));
  w.SetAddrCell(18, Prop(p, PR_TITLE));
  w.SetAddrCell(19, Prop(p, PR_STREET_ADDRESS));
  w.SetAddrCell(20, Prop(p, PR_POST_OFFICE_BOX));
  w.SetAddrCell(21, Prop(p, PR_LOCALITY));
  w.SetAddrCell(22, Prop(p, PR_STATE_OR_PROVINCE));
  w.SetAddrCell(23, Prop(p, PR_POSTAL_CODE));
  w.SetAddrCell(24, kw::NormalizePhoneDigits(Prop(p, PR_BUSINESS_TELEPHONE_NUMBER)));
  w.SetAddrCell(25, kw::NormalizePhoneDigits(Prop(p, PR_BUSINESS_FAX_NUMBER)));
}

}  // namespace

void AddOutlookContact(TAddrRowWriter& Writer, const PropHolder* Contact, const std::string& Addr,
                       const std::string& Name) {
  if (!Contact) throw EQmAssertion("QmAdBk.AddOutlookContact: ContactItem is nil");
  WritePerson(Writer, *Contact, Addr, Name, [Contact] {
    std::string b = Prop(*Contact, PR_BIRTHDAY);
    // Keeps the date and drops the time: "4/12/1970 00:00" gives "4/12/1970".
    const size_t blank = b.find(' ');
    return blank == std::string::npos ? b : b.substr(0, blank);
  });
}

void AddMailUser(TAddrRowWriter& Writer, const PropHolder* MailUser, const std::string& Addr, const std::string& Name) {
  if (!MailUser) throw EQmAssertion("QmAdBk.AddMailUser: MailUser is nil");
  WritePerson(Writer, *MailUser, Addr, Name, [MailUser]() -> std::string {
    const LocalDateTime d = MailUser->PropByTag(PR_BIRTHDAY).AsDateTime();
    if (!d.valid) return {};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", d.month, d.day, d.year);
    // This is day zero of OLE Automation dates, so it stands for no birthday set.
    return std::string(buf) == "12/30/1899" ? std::string() : std::string(buf);
  });
}

// Writes the entries of all ticked leaves and returns the number of rows, where merged entries
// count once. NameFirst must match the tree's present text order, or names and addresses change
// places. A null Store or Book just skips the entries that need it.
int LoadAbAddrList(const TAbTree& Tree, bool NameFirst, MsgStore* Store, AddrBook* Book, kw::xls::TXLSBook& Workbook) {
  const char* tag = "QmAdBk.Load-Addr-List";
  kw::LogEnter(tag);
  kw::StartClock(tag);
  struct Done {
    const char* tag;
    // A destructor, so that the clock and the log are closed even when an entry throws.
    ~Done() {
      kw::StopClock(tag);
      kw::LogExit(tag);
    }
  } done{tag};
  TAddrRowWriter writer(Workbook);
  char line[128];
  for (const TAbNode* n = Tree.First(); n;) {
    const int level = n->Level();
    // Click handling makes a branch asPartly as soon as something below it is ticked, so an
    // unticked one can be skipped with all its children.
    if (level == 1 && n->StateIndex == asUnticked) {
      n = NextPastChildren(n);
      continue;
    }
    const size_t sep = n->Text.find(kBarSep);
    // The separator test passes over nested branches, which may be ticked but stand for no
    // address.
    if (level >= 2 && n->StateIndex == asTicked && sep != std::string::npos) {
      std::string first = kw::Trim(n->Text.substr(0, sep)), second = kw::Trim(n->Text.substr(sep + kBarSep.size()));
      const std::string& name = NameFirst ? first : second;
      const std::string& addr = NameFirst ? second : first;
      // The leaf's own entry first, then those of its address the tree left out: the writer
      // merges them into one row.
      std::vector<std::pair<std::string, int>> entries{{n->EntryId, n->ObjType}};
      entries.insert(entries.end(), n->Alike.begin(), n->Alike.end());
      for (const auto& [entryId, objType] : entries) {
        if (objType == MAPI_MESSAGE) {
          std::shared_ptr<MapiMessage> m = Store ? Store->OpenMessage(entryId, 0) : nullptr;
          if (m) {
            const std::string cls = m->PropByTag(PR_MESSAGE_CLASS).AsString();
            // The full class is compared here, so a ticked message of any other class is logged
            // and gives no row.
            if (LowerAscii(cls) == "ipm.contact") {
              AddOutlookContact(writer, m.get(), addr, name);
            } else {
              // snprintf cuts long names and addresses to the buffer, so the log line may be
              // incomplete.
              std::snprintf(line, sizeof line, "Addr=%-30s Name=%-30s", addr.c_str(), name.c_str());
              kw::Log(tag, "??NOT Contact C=" + cls + " " + line);
            }
          }
        } else if (objType == MAPI_MAILUSER) {
          std::shared_ptr<MapiProp> u = Book ? Book->OpenMailUser(entryId, 0, 0) : nullptr;
          if (u) AddMailUser(writer, u.get(), addr, name);
        } else {
          std::snprintf(line, sizeof line, "Addr=%-30s Name=%-30s", addr.c_str(), name.c_str());
          kw::Log("QmAdBk.Load-Addr-List: Unknown ObjType", line);
        }
      }
    }
    n = n->GetNext();
  }
  return writer.Row();
}
