/*
 * Exercises component ownership, notifications and deferred loading by letting probes append short
 * texts to one shared Journal, whose order the tests then compare. The fixture empties the Journal
 * before each test, and a test that cares only about later steps clears it again after its setup.
 * A probe stores a connect requested while it is loading and carries it out from Loaded. A data
 * module that builds its children inside Load shows both outcomes: a finished build applies the
 * stored settings, a failed one only frees what it made.
 */
#include "platform/core/component.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/core/data_module.h"
#include "platform/core/data_source.h"
#include "test_data_set.h"

namespace korvel::platform {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> Journal;

// Remembers a setting that acts while loading, as Active and Connected do.
class TProbe : public TComponent {
public:
  explicit TProbe(TComponent* owner, std::string name) : TComponent(owner) { SetName(name); }
  ~TProbe() override { Journal.push_back("free " + Name()); }

  void SetConnected(bool on) {
    // The early return leaves Connected and the Journal untouched, so a request made while loading
    // has no visible effect yet.
    if (IsLoading()) { Streamed_ = on; return; }
    Connected = on;
    Journal.push_back("connect " + Name());
  }
  void Loaded() override {
    // The base call must come first: it ends the loading state, without which the SetConnected
    // call below would only store the flag again.
    TComponent::Loaded();
    Journal.push_back("loaded " + Name());
    if (Streamed_) SetConnected(true);
  }
  void Watch(TComponent* other) {
    Watched = other;
    // Without this request a probe that has another owner, or none, would not be sure to hear of
    // the free and Watched could dangle.
    FreeNotification(other);
  }
  bool Connected = false;
  TComponent* Watched = nullptr;

protected:
  void Notification(TComponent* component, TOperation operation) override {
    TComponent::Notification(component, operation);
    // The second condition keeps a probe from logging its own insertion.
    if (operation == opInsert && component != this) Journal.push_back(Name() + " sees insert of " + component->Name());
    if (operation == opRemove && component == Watched) {
      Journal.push_back(Name() + " forgets " + component->Name());
      Watched = nullptr;
    }
  }

private:
  bool Streamed_ = false;
};

class ComponentTest : public ::testing::Test {
protected:
  void SetUp() override { Journal.clear(); }
};

TEST_F(ComponentTest, AnOwnerFreesItsComponentsLastCreatedFirst) {
  auto* owner = new TComponent();
  new TProbe(owner, "A");
  new TProbe(owner, "B");
  new TProbe(owner, "C");
  EXPECT_EQ(owner->ComponentCount(), 3);
  // The lookup ignores case: "b" finds "B".
  EXPECT_EQ(owner->FindComponent("b")->Name(), "B");
  owner->Free();
  EXPECT_THAT(Journal, ElementsAre("free C", "free B", "free A"));
}

TEST_F(ComponentTest, ComponentsAreToldOfInsertedAndFreedComponents) {
  auto owner = MakeComponent<TComponent>();
  auto* a = Create<TProbe>(owner.get(), "A");
  auto* b = Create<TProbe>(owner.get(), "B");
  // The text carries B's name, so the insert is announced only after B's constructor has set it.
  EXPECT_THAT(Journal, ElementsAre("A sees insert of B"));
  TProbe outsider(nullptr, "X");
  outsider.Watch(b);
  a->Watch(b);
  Journal.clear();
  b->Free();
  ASSERT_EQ(Journal.size(), 3u);
  // The order of the two watchers is left open, but both must be told before B's destructor logs
  // its line.
  EXPECT_THAT(std::vector<std::string>(Journal.begin(), Journal.begin() + 2),
              ::testing::UnorderedElementsAre("X forgets B", "A forgets B"));
  EXPECT_EQ(Journal[2], "free B");
  EXPECT_EQ(owner->ComponentCount(), 1);
  EXPECT_EQ(a->Watched, nullptr);
  EXPECT_EQ(outsider.Watched, nullptr);
}

TEST_F(ComponentTest, NamesAreUniqueAmongAnOwnersComponents) {
  auto owner = MakeComponent<TComponent>();
  new TProbe(owner.get(), "Session");
  // Uniqueness ignores case too. The constructor throws, so the new expression releases the memory
  // itself and ~TProbe does not run.
  EXPECT_THAT([&] { new TProbe(owner.get(), "session"); },
              ::testing::ThrowsMessage<EDatabaseError>("A component named session already exists"));
}

class TModule : public TDataModule {
public:
  explicit TModule(TComponent* owner, bool failing = false) : TDataModule(owner) {
    Load([&] {
      First = new TProbe(this, "Database");
      First->SetConnected(true);
      EXPECT_FALSE(First->Connected);  // only remembered while loading
      Second = new TProbe(this, "Session");
      // Thrown with two probes made and the table not yet created, so exactly those two have to be
      // freed.
      if (failing) throw EDatabaseError("broken form");
      Table = new testing::TTestDataSet(this);
      Table->SetName("Table");
      Table->AddColumn("Id", ftInteger);
      Table->AddRow({1});
      Table->SetActive(true);
      EXPECT_FALSE(Table->Active());
    });
  }
  TProbe* First = nullptr;
  TProbe* Second = nullptr;
  testing::TTestDataSet* Table = nullptr;
};

TEST_F(ComponentTest, ADataModuleAppliesRememberedSettingsInCreationOrderWhenLoaded) {
  auto module = MakeComponent<TModule>();
  // Each component finishes its stored settings before the next is told it is loaded: Database
  // connects before "loaded Session".
  EXPECT_THAT(Journal, ElementsAre("loaded Database", "connect Database", "loaded Session"));
  EXPECT_TRUE(module->First->Connected);
  EXPECT_TRUE(module->Table->Active());
  EXPECT_FALSE(module->IsLoading());
  EXPECT_FALSE(module->Table->IsLoading());
  Journal.clear();
  module.reset();
  EXPECT_THAT(Journal, ElementsAre("free Session", "free Database"));
}

TEST_F(ComponentTest, AFailedBuildFreesWhatItMadeAndNothingActs) {
  EXPECT_THROW(MakeComponent<TModule>(true), EDatabaseError);
  // No "loaded" or "connect" line appears, so the connect stored in Database went away with it.
  EXPECT_THAT(Journal, ElementsAre("free Session", "free Database"));
}

TEST_F(ComponentTest, FreeingAnOwnerClosesItsDatasetsAndDetachesTheirSources) {
  auto owner = MakeComponent<TComponent>();
  auto* source = Create<TDataSource>(owner.get());
  auto* table = Create<testing::TTestDataSet>(owner.get());
  table->AddColumn("Id", ftInteger);
  source->SetDataSet(table);
  int closes = 0;
  table->AfterClose = [&](TDataSet&) { ++closes; };
  table->Open();
  table->Free();
  EXPECT_EQ(source->DataSet(), nullptr);
  EXPECT_EQ(source->State(), dsInactive);
  EXPECT_EQ(closes, 0);  // no events while destroying
}

}  // namespace
}  // namespace korvel::platform
