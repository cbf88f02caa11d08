// Coming back to a record: bookmarks, reading the current record again (Resync) and setting a
// range again (Refresh), on member files written by the engine, with the changes of another
// station made by a second process. Then the component's data source, which follows the run
// mode, and the filer's properties and events set through the component.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "IsamTestSupport.h"
#include "KwClubFiles.h"
#include "KwTestEnv.h"
#include "KwUtil.h"

namespace {
std::string Id(int id) { return "M" + isamtest::Key(id, 3); }
IsamKeyStr IdKey(int id) { return kw::PadOrCut(Id(id), 10); }

// Members with the given numbers; their last names run the other way, so that index 2 (last
// name) orders them backwards. Every member's Address1 is "v0".
void AddMember(TKwDataSet& w, int id, const std::string& stamp = "v0") {
  w.Filer().Append();
  w.FieldByName("IDNumber")->SetAsString(Id(id));
  w.FieldByName("LastName")->SetAsString("N" + isamtest::Key(1000 - id, 4));
  w.FieldByName("Address1")->SetAsString(stamp);
  w.Post();
}

void MakeMembers(const std::string& dir, const std::vector<int>& ids) {
  TKwDataSet w("Writer");
  SetMemberLayout(w, dir);
  w.SetReadOnly(false);
  w.Open();
  for (int id : ids) AddMember(w, id);
  w.Close();
}

const std::vector<int> kTens = {10, 20, 30, 40, 50, 60, 70, 80, 90};

// Makes member `id` current in a writable data set (the range of its one key).
void Find(TKwDataSet& w, int id) { ASSERT_FALSE(w.Filer().SetRange(1, IdKey(id), IdKey(id)).empty()) << id; }

// What another station does: `change` runs in a second process on its own writable data set.
void OtherStation(const std::string& dir, const std::function<void(TKwDataSet&)>& change) {
  int rc = isamtest::InChild([&] {
    kw::test::ScriptedPrompts prompts;
    TKwDataSet w("Station2");
    SetMemberLayout(w, dir);
    w.SetReadOnly(false);
    w.Open();
    change(w);
    w.Close();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  ASSERT_EQ(rc, 0);
}

void Stamp(TKwDataSet& w, int id, const std::string& stamp) {
  Find(w, id);
  w.Filer().Edit();
  w.FieldByName("Address1")->SetAsString(stamp);
  w.Post();
}
void Renumber(TKwDataSet& w, int id, int newId) {
  Find(w, id);
  w.Filer().Edit();
  w.FieldByName("IDNumber")->SetAsString(Id(newId));
  w.Post();
}
void Remove(TKwDataSet& w, int id) {
  Find(w, id);
  w.Filer().Delete();
}

int Current(TKwDataSet& ds) { return std::stoi(ds.FieldByName("IDNumber")->AsString().substr(1)); }
std::string StampOf(TKwDataSet& ds) { return ds.FieldByName("Address1")->AsString(); }

// The members from the current one to the end, in the order of the current index.
std::string Walk(TKwDataSet& ds) {
  std::string s;
  for (; !ds.Eof(); ds.Next()) s += std::to_string(Current(ds)) + " ";
  return s;
}

TBookmark Mark(int32_t ref) {
  TBookmark b(4);
  std::memcpy(b.data(), &ref, 4);
  return b;
}

struct Reader {
  explicit Reader(const std::string& dir) {
    SetMemberLayout(ds, dir);
    ds.Open();
  }
  TKwDataSet ds{"MemberFile_DATA"};
  TKwFiler& f = ds.Filer();
};
}  // namespace

// A bookmark brings the record back in either index, and Next and Prior go on from it there.
TEST(KwBookmarks, GoBackInEachIndexAndStepOnFromThere) {
  std::string dir = kw::test::MakeTempDir("bm");
  MakeMembers(dir, kTens);
  Reader r(dir);
  struct Case { int index, steps; int marked, next, prior; };
  for (Case c : {Case{1, 3, 40, 50, 30}, Case{2, 3, 60, 50, 70}, Case{1, 0, 10, 20, 10},
                 Case{2, 8, 10, -1, 20}}) {
    SCOPED_TRACE("index " + std::to_string(c.index) + " steps " + std::to_string(c.steps));
    r.ds.SetIndex(c.index);
    r.f.First();
    for (int i = 0; i < c.steps; ++i) r.ds.Next();
    TBookmark b = r.ds.GetBookmark();
    ASSERT_EQ(b.size(), 4u);
    EXPECT_EQ(Current(r.ds), c.marked);
    r.f.Last();
    r.f.Prior();
    r.f.GotoBookmark(b);
    EXPECT_EQ(Current(r.ds), c.marked);
    EXPECT_FALSE(r.ds.Eof());
    r.ds.Next();
    EXPECT_EQ(r.ds.Eof() ? -1 : Current(r.ds), c.next);
    r.f.GotoBookmark(b);
    r.f.Prior();
    EXPECT_EQ(Current(r.ds), c.prior);
    r.ds.FreeBookmark(b);
    EXPECT_TRUE(b.empty());
  }
}

TEST(KwBookmarks, CompareAndNullBookmarks) {
  std::string dir = kw::test::MakeTempDir("bmcmp");
  MakeMembers(dir, kTens);  // added in this order: member 10 has the lowest record number
  Reader r(dir);
  r.ds.SetIndex(2);         // 90 first
  r.f.First();
  const TBookmark b90 = r.ds.GetBookmark();
  r.f.Last();
  const TBookmark b10 = r.ds.GetBookmark(), again = r.f.GetBookmark();
  struct Case { TBookmark a, b; int result; };
  for (const Case& c : {Case{{}, {}, 0}, Case{{}, b10, 1}, Case{b10, {}, -1}, Case{b10, b90, -1},
                        Case{b90, b10, 1}, Case{b10, again, 0}})
    EXPECT_EQ(TKwFiler::CompareBookmarks(c.a, c.b), c.result);

  // Null where there is no current record; going to the null bookmark does nothing.
  r.f.GotoBookmark({});
  EXPECT_EQ(Current(r.ds), 10);
  std::string empty = kw::test::MakeTempDir("bmnone");
  TKwDataSet w("Writer");
  SetMemberLayout(w, empty);
  EXPECT_TRUE(w.GetBookmark().empty());  // closed
  w.SetReadOnly(false);
  w.Open();
  EXPECT_TRUE(w.GetBookmark().empty());  // empty file
  w.Filer().Append();
  EXPECT_TRUE(w.GetBookmark().empty());  // a record being added
  w.FieldByName("IDNumber")->SetAsString(Id(1));
  w.Post();
  EXPECT_EQ(w.GetBookmark(), Mark(1));
  w.Next();  // past the only record, which stays current
  EXPECT_TRUE(w.Eof());
  EXPECT_EQ(w.GetBookmark(), Mark(1));
  w.Close();
  EXPECT_TRUE(w.GetBookmark().empty());
  EXPECT_FALSE(w.BookmarkValid(Mark(1)));
}

// A bookmark to a record that another station deleted is refused with the engine's error; the
// cursor stays where it was and walks on from there. Bookmarks naming no record are invalid.
TEST(KwBookmarksStations, RecordDeletedByAnotherStation) {
  std::string dir = kw::test::MakeTempDir("bmdel");
  MakeMembers(dir, kTens);
  Reader r(dir);
  r.ds.SetIndex(1);
  r.f.First();
  r.ds.Next();
  const TBookmark b20 = r.ds.GetBookmark();
  r.ds.Next();
  r.ds.Next();  // on 40
  EXPECT_TRUE(r.ds.BookmarkValid(b20));
  OtherStation(dir, [&](TKwDataSet& w) { Remove(w, 20); });
  EXPECT_FALSE(r.ds.BookmarkValid(b20));
  struct Case { TBookmark mark; int32_t error; };
  for (const Case& c : {Case{b20, 10272}, Case{Mark(9999), 10070}, Case{Mark(0), 10070},
                        Case{TBookmark{1, 0, 0}, 10070}}) {
    EXPECT_FALSE(r.ds.BookmarkValid(c.mark));
    try {
      r.f.GotoBookmark(c.mark);
      ADD_FAILURE() << "went to a record";
    } catch (const EKwFileError& e) {
      EXPECT_EQ(e.ProcName, "KwFile.InternalGotoBookmark");
      EXPECT_EQ(e.ErrorNumber, c.error) << e.what();
    }
    EXPECT_EQ(Current(r.ds), 40);
  }
  EXPECT_EQ(Walk(r.ds), "40 50 60 70 80 90 ");
}

// Resync reads the current record again after another station's change and puts the position
// back on it, wherever its key now places it. A deleted record: rmExact raises and the cursor
// stays; otherwise the record after it (else the last one) becomes current.
TEST(KwResyncStations, AfterAnotherStationsChange) {
  struct Case {
    const char* what;
    int at;
    std::function<void(TKwDataSet&)> change;
    TResyncMode mode;
    bool raises;
    int current;
    std::string stamp, walk;
    int prior;
  };
  const Case cases[] = {
      {"contents changed", 40, [](TKwDataSet& w) { Stamp(w, 40, "v1"); }, rmExact, false, 40, "v1",
       "40 50 60 70 80 90 ", 30},
      {"key changed", 40, [](TKwDataSet& w) { Renumber(w, 40, 85); }, rmExact, false, 85, "v0",
       "85 90 ", 80},
      {"deleted, exact", 40, [](TKwDataSet& w) { Remove(w, 40); }, rmExact, true, 40, "v0",
       "40 50 60 70 80 90 ", 0},
      {"deleted", 40, [](TKwDataSet& w) { Remove(w, 40); }, 0, false, 50, "v0",
       "50 60 70 80 90 ", 30},
      {"last deleted", 90, [](TKwDataSet& w) { Remove(w, 90); }, 0, false, 80, "v0", "80 ", 70},
      {"neighbours changed", 40, [](TKwDataSet& w) { Remove(w, 50); AddMember(w, 45, "v2"); },
       rmExact, false, 40, "v0", "40 45 60 70 80 90 ", 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dir = kw::test::MakeTempDir("resync");
    MakeMembers(dir, kTens);
    Reader r(dir);
    for (r.f.First(); Current(r.ds) != c.at;) r.ds.Next();
    OtherStation(dir, c.change);
    if (c.raises) {
      EXPECT_THROW(r.f.Resync(c.mode), EKwFileError);
      EXPECT_EQ(Current(r.ds), c.current);
      EXPECT_THROW(r.f.GotoBookmark(r.ds.GetBookmark()), EKwFileError);
      EXPECT_EQ(Walk(r.ds), c.walk);
      continue;
    }
    r.f.Resync(c.mode);
    EXPECT_EQ(Current(r.ds), c.current);
    EXPECT_EQ(StampOf(r.ds), c.stamp);
    const TBookmark here = r.ds.GetBookmark();
    EXPECT_EQ(Walk(r.ds), c.walk);
    r.f.GotoBookmark(here);
    r.f.Prior();
    EXPECT_EQ(Current(r.ds), c.prior);
  }
}

// Refresh sets an active range again and shows its first record as it is now: records that
// another station added inside the range show, and a range that it emptied stays set and empty
// (the data set never falls back to the whole file).
TEST(KwRefreshStations, RangeSetAgainShowsOtherStationsChanges) {
  std::string dir = kw::test::MakeTempDir("refresh");
  MakeMembers(dir, kTens);
  Reader r(dir);
  r.ds.SetIndex(1);
  ASSERT_EQ(r.f.SetRange(1, IdKey(30), IdKey(60)), IdKey(30));
  r.ds.Next();
  r.ds.Next();
  ASSERT_EQ(Current(r.ds), 50);

  struct Step {
    const char* what;
    std::function<void(TKwDataSet&)> change;
    std::string current, stamp, walk;
  };
  const Step steps[] = {
      {"added inside, first changed",
       [](TKwDataSet& w) { AddMember(w, 35); AddMember(w, 65); Stamp(w, 30, "v1"); }, "30", "v1",
       "30 35 40 50 60 "},
      {"added before the first", [](TKwDataSet& w) { AddMember(w, 31, "v3"); AddMember(w, 29); }, "30",
       "v1", "30 31 35 40 50 60 "},
      {"first renumbered out of the range", [](TKwDataSet& w) { Renumber(w, 30, 95); }, "31", "v3",
       "31 35 40 50 60 "},
      {"range emptied", [](TKwDataSet& w) { for (int id : {31, 35, 40, 50, 60}) Remove(w, id); },
       "", "", ""},
      {"added into the empty range", [](TKwDataSet& w) { AddMember(w, 45, "v4"); }, "45", "v4", "45 "},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    OtherStation(dir, s.change);
    r.f.Refresh();
    EXPECT_TRUE(r.f.RangeActive());
    if (s.current.empty()) {
      EXPECT_TRUE(r.ds.Eof() && r.f.Bof());
      EXPECT_TRUE(r.ds.GetBookmark().empty());
    } else {
      EXPECT_EQ(std::to_string(Current(r.ds)), s.current);
      EXPECT_EQ(StampOf(r.ds), s.stamp);
    }
    EXPECT_EQ(Walk(r.ds), s.walk);
    r.f.First();
    EXPECT_EQ(Walk(r.ds), s.walk);  // also from First
  }
  r.f.CancelRange();
  EXPECT_EQ(Walk(r.ds), "10 20 29 45 65 70 80 90 95 ");

  // A range at the top of the index that another station empties: only keys below it remain.
  ASSERT_EQ(r.f.SetRange(1, IdKey(95), IdKey(99)), IdKey(95));
  OtherStation(dir, [](TKwDataSet& w) { Remove(w, 95); });
  r.f.Refresh();
  EXPECT_TRUE(r.ds.Eof() && r.f.Bof());
  r.f.First();
  EXPECT_EQ(Walk(r.ds), "");
  r.f.CancelRange();

  // Without a range the current record stays current, as it is now.
  r.f.First();
  r.ds.Next();
  OtherStation(dir, [](TKwDataSet& w) { Stamp(w, 20, "v5"); AddMember(w, 21); });
  r.f.Refresh();
  EXPECT_EQ(Current(r.ds), 20);
  EXPECT_EQ(StampOf(r.ds), "v5");
  EXPECT_EQ(Walk(r.ds), "20 21 29 45 65 70 80 90 ");
}

// A data source attached to a component shows the filer in filer mode and the component on the
// table side, following every switch; it lets go of a component that goes away, and the
// component forgets a source that goes away.
TEST(KwDataSource, FollowsTheRunModeOfItsComponent) {
  auto shows = [](const TKwDataSource& s) -> std::string {
    TKwDataSetRef d = s.DataSet();
    if (auto* c = std::get_if<TKwDataSet*>(&d)) return "component " + (*c)->Name();
    if (auto* f = std::get_if<TKwFiler*>(&d)) return "filer " + (*f)->Name;
    return "nothing";
  };
  auto ds = std::make_unique<TKwDataSet>("MemberFile_DATA");
  TKwDataSource src("Source");
  EXPECT_EQ(shows(src), "nothing");
  struct Step {
    const char* what;
    std::function<void()> act;
    std::string shows;
  };
  const Step steps[] = {
      {"attached to the component", [&] { src.SetDataSet(ds.get()); }, "filer MemberFile_DATA_Filer"},
      {"table side", [&] { ds->SetRunMode(rmAdo); }, "component MemberFile_DATA"},
      {"set to the filer on the table side", [&] { src.SetDataSet(&ds->Filer()); }, "component MemberFile_DATA"},
      {"filer mode", [&] { ds->SetRunMode(rmFiler); }, "filer MemberFile_DATA_Filer"},
      {"the same mode again", [&] { ds->SetRunMode(rmFiler); }, "filer MemberFile_DATA_Filer"},
      {"detached", [&] { src.SetDataSet({}); }, "nothing"},
      {"inserted beside the component", [&] { ds->Notification(&src, opInsert); }, "filer MemberFile_DATA_Filer"},
  };
  for (const Step& s : steps) {
    s.act();
    EXPECT_EQ(shows(src), s.shows) << s.what;
    EXPECT_EQ(ds->DataSource(), std::holds_alternative<std::monostate>(src.DataSet()) ? nullptr : &src)
        << s.what;
  }
  // Opening in filer mode keeps it on the filer.
  std::string dir = kw::test::MakeTempDir("source");
  MakeMembers(dir, {1, 2});
  SetMemberLayout(*ds, dir);
  ds->SetRunMode(rmAdo);
  ds->SetRunMode(rmFiler);
  ds->Open();
  EXPECT_EQ(shows(src), "filer MemberFile_DATA_Filer");

  ds.reset();
  EXPECT_EQ(shows(src), "nothing");
  {
    TKwDataSet other("Other");
    {
      TKwDataSource gone("Gone");
      gone.SetDataSet(&other.Filer());
      EXPECT_EQ(other.DataSource(), &gone);
      src.SetDataSet(&other);  // the component keeps one source: `gone` lets go of it
      EXPECT_EQ(other.DataSource(), &src);
      EXPECT_EQ(shows(gone), "nothing");
    }
    EXPECT_EQ(other.DataSource(), &src);
    // A filer reported to a source is reported as a fault, and let go of.
    kw::test::ScriptedPrompts prompts;
    prompts.Answer(kw::pbOK);
    src.Notification(&other.Filer(), opRemove);
    EXPECT_EQ(shows(src), "nothing");
    ASSERT_EQ(prompts.Asked().size(), 1u);
    EXPECT_EQ(prompts.Asked()[0].text, "KwAdo_KwDataSource.Notification: aComponet=TKwFiler");
  }
  TKwFiler lone("Lone");
  EXPECT_THROW(src.SetDataSet(&lone), std::logic_error);
  {
    TKwDataSet c("C");
    {
      TKwDataSource s2("S2");
      s2.SetDataSet(&c);
      EXPECT_EQ(c.DataSource(), &s2);
    }
    EXPECT_EQ(c.DataSource(), nullptr);
  }
}

// The filer's properties set through the component reach the filer; the data-set events are
// fired by the filer in filer mode, and read back from the component's copy on the table side.
TEST(KwDataSet, ForwardsTheFilersPropertiesAndEvents) {
  TKwDataSet ds("MemberFile_DATA");
  TKwFiler& f = ds.Filer();
  struct BoolProp {
    const char* name;
    std::function<void(bool)> set;
    std::function<bool()> component, filer;
  };
  const BoolProp props[] = {
      {"AllReadOnly", [&](bool v) { ds.SetAllReadOnly(v); }, [&] { return ds.AllReadOnly(); }, [&] { return f.AllReadOnly(); }},
      {"AutoCreate", [&](bool v) { ds.SetAutoCreate(v); }, [&] { return ds.AutoCreate(); }, [&] { return f.AutoCreate; }},
      {"AutoReIndex", [&](bool v) { ds.SetAutoReIndex(v); }, [&] { return ds.AutoReIndex(); }, [&] { return f.AutoReIndex; }},
      {"DeleteDupeKeys", [&](bool v) { ds.SetDeleteDupeKeys(v); }, [&] { return ds.DeleteDupeKeys(); }, [&] { return f.DeleteDupeKeys; }},
      {"MixedCaseKeys", [&](bool v) { ds.SetMixedCaseKeys(v); }, [&] { return ds.MixedCaseKeys(); }, [&] { return f.MixedCaseKeys; }},
      {"Net", [&](bool v) { ds.SetNet(v); }, [&] { return ds.Net(); }, [&] { return f.Net(); }},
      {"SaveMode", [&](bool v) { ds.SetSaveMode(v); }, [&] { return ds.SaveMode(); }, [&] { return f.SaveMode(); }},
      {"ReadOnly", [&](bool v) { ds.SetReadOnly(v); }, [&] { return ds.ReadOnly(); }, [&] { return f.ReadOnly(); }},
  };
  for (const BoolProp& p : props)
    for (bool v : {true, false}) {
      p.set(v);
      EXPECT_EQ(p.component(), v) << p.name;
      EXPECT_EQ(p.filer(), v) << p.name;
    }
  ds.SetFieldCnt("12");
  ds.SetSchema("club.sch");
  ds.SetPermanentFields(true);
  EXPECT_EQ(f.FieldCnt, "12");
  EXPECT_EQ(f.Schema, "club.sch");
  EXPECT_FALSE(ds.PermanentFields());
  ds.SetSchema("");
  ds.SetNet(true);

  std::string log;
  auto note = [&log](const char* what) { return [&log, what](TKwFiler*) { log += std::string(what) + " "; }; };
  ds.SetEvent(&TDataSetEvents::BeforeOpen, TDataSetNotifyEvent(note("BeforeOpen")));
  ds.SetEvent(&TDataSetEvents::AfterOpen, TDataSetNotifyEvent(note("AfterOpen")));
  ds.SetEvent(&TDataSetEvents::BeforeScroll, TDataSetNotifyEvent(note("BeforeScroll")));
  ds.SetEvent(&TDataSetEvents::AfterScroll, TDataSetNotifyEvent(note("AfterScroll")));
  ds.SetEvent(&TDataSetEvents::BeforeInsert, TDataSetNotifyEvent(note("BeforeInsert")));
  ds.SetEvent(&TDataSetEvents::OnNewRecord, TDataSetNotifyEvent(note("OnNewRecord")));
  ds.SetEvent(&TDataSetEvents::AfterInsert, TDataSetNotifyEvent(note("AfterInsert")));
  ds.SetEvent(&TDataSetEvents::BeforeCancel, TDataSetNotifyEvent(note("BeforeCancel")));
  ds.SetEvent(&TDataSetEvents::AfterCancel, TDataSetNotifyEvent(note("AfterCancel")));
  ds.SetEvent(&TDataSetEvents::BeforeEdit, TDataSetNotifyEvent(note("BeforeEdit")));
  ds.SetEvent(&TDataSetEvents::AfterEdit, TDataSetNotifyEvent(note("AfterEdit")));
  ds.SetEvent(&TDataSetEvents::AfterPost, TDataSetNotifyEvent(note("AfterPost")));
  ds.SetEvent(&TDataSetEvents::BeforeDelete, TDataSetNotifyEvent(note("BeforeDelete")));
  ds.SetEvent(&TDataSetEvents::AfterDelete, TDataSetNotifyEvent(note("AfterDelete")));
  ds.SetEvent(&TDataSetEvents::BeforeRefresh, TDataSetNotifyEvent(note("BeforeRefresh")));
  ds.SetEvent(&TDataSetEvents::AfterRefresh, TDataSetNotifyEvent(note("AfterRefresh")));
  ds.SetEvent(&TDataSetEvents::AfterClose, TDataSetNotifyEvent(note("AfterClose")));
  int postErrors = 0;
  ds.SetEvent(&TDataSetEvents::OnPostError, TDataSetErrorEvent([&](TKwFiler*, const std::exception&, TDataAction& a) {
    log += "OnPostError ";
    // The first failure is retried after the key is mended; the second ends silently.
    if (++postErrors == 1) {
      ds.FieldByName("IDNumber")->SetAsString(Id(3));
      a = daRetry;
    } else {
      a = daAbort;
    }
  }));
  std::string gets;
  ds.OnGetRec() = [&gets](TKwFiler*, int32_t ref, uint8_t*) { gets += std::to_string(ref) + " "; };
  EXPECT_TRUE(bool(f.OnGetRec));

  std::string dir = kw::test::MakeTempDir("events");
  MakeMembers(dir, {1, 2});
  SetMemberLayout(ds, dir);
  ds.SetReadOnly(false);
  struct Step {
    const char* what;
    std::function<void()> act;
    std::string log;
  };
  const Step steps[] = {
      {"open", [&] { ds.Open(); }, "BeforeOpen BeforeScroll AfterScroll AfterOpen "},
      {"next", [&] { ds.Next(); }, "BeforeScroll AfterScroll "},
      {"insert, cancel", [&] { f.Insert(); f.Cancel(); },
       "BeforeInsert OnNewRecord AfterInsert BeforeCancel AfterCancel "},
      {"duplicate key retried", [&] { f.Append(); ds.FieldByName("IDNumber")->SetAsString(Id(1)); ds.Post(); },
       "BeforeInsert OnNewRecord AfterInsert OnPostError AfterPost "},
      {"duplicate key given up", [&] { f.Edit(); ds.FieldByName("IDNumber")->SetAsString(Id(2));
                                       EXPECT_THROW(ds.Post(), kw::EAbort); f.Cancel(); },
       "BeforeEdit AfterEdit OnPostError BeforeCancel AfterCancel "},
      {"delete", [&] { f.Delete(); }, "BeforeDelete BeforeScroll AfterDelete AfterScroll "},
      {"refresh", [&] { f.Refresh(); }, "BeforeRefresh AfterRefresh "},
      {"close", [&] { ds.Close(); }, "AfterClose "},
  };
  for (const Step& s : steps) {
    log.clear();
    s.act();
    EXPECT_EQ(log, s.log) << s.what;
  }
  EXPECT_EQ(postErrors, 2);
  EXPECT_FALSE(gets.empty());
  ds.Open();
  EXPECT_EQ(Walk(ds), "1 2 ");  // member 3 was deleted again

  // On the table side the component's copy is read: the same handler.
  ds.SetRunMode(rmAdo);
  log.clear();
  ds.Event(&TDataSetEvents::AfterOpen)(&f);
  EXPECT_EQ(log, "AfterOpen ");
  EXPECT_FALSE(bool(ds.Event(&TDataSetEvents::BeforeClose)));
  ds.SetRunMode(rmFiler);

  // Filter reads empty in filer mode and setting it does nothing; look-ups are not offered.
  ds.SetFilter("LastName='N0999'");
  ds.SetFiltered(true);
  EXPECT_EQ(ds.Filter(), "");
  EXPECT_FALSE(ds.Filtered());
  try {
    ds.Lookup("IDNumber", "M001", "LastName");
    ADD_FAILURE() << "looked up";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "KwFiler does not support \"Locate(KeyFields, KeyValues, ResultFields)\"");
  }
  ds.Close();
  EXPECT_EQ(ds.Lookup("IDNumber", "M001", "LastName").kind, TFieldValue::vkNone);
  TBookmark b = Mark(1);
  ds.FreeBookmark(b);
  EXPECT_EQ(b, Mark(1));  // closed: nothing is done
}
