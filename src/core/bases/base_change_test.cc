// Changes of stored base records: what a failure leaves behind and what a
// restart finds.
#include "core/bases/base_change.h"

#include <gtest/gtest.h>

#include "core/bases/bases_fixture_for_test.h"
#include "foundation/cust_error/errors.h"

namespace core::testing {
namespace {

class BaseChangeTest : public BasesFixture {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bases_->Init());
    ASSERT_FALSE(bases_->Add(Settings("b1", Data())));
  }
  void TearDown() override { bases_->Dispose(); }
  void LoseDocument(const std::string& name) {
    ASSERT_FALSE(store_->NewRemove().From("bases").PKs({name}).Remove().Err);
  }
  // The record as a new catalogue over the same store reads it.
  BaseSettingsT Reloaded(const std::string& name) {
    bases_->Dispose();
    NewBases();
    EXPECT_FALSE(bases_->Init());
    return MustGet(name)->Settings();
  }
};

// A null value and an absent key are different things, and both survive a
// restart; a failed store answers the error and leaves memory as it was.
TEST_F(BaseChangeTest, TransitValuesAreStoredOrRolledBack) {
  BasesT::BasePtr b = MustGet("b1");
  ASSERT_FALSE(SetBaseTransitValue(*bases_, *b, "unit", cross_def::Value("bar")));
  ASSERT_FALSE(SetBaseTransitValue(*bases_, *b, "none", cross_def::Value()));
  ASSERT_FALSE(SetBaseTransitValue(*bases_, *b, "gone", cross_def::Value(int64_t{1})));
  ASSERT_FALSE(RemoveBaseTransitValue(*bases_, *b, "gone"));
  ASSERT_FALSE(RemoveBaseTransitValue(*bases_, *b, "never there"));

  const BaseSettingsT s = Reloaded("b1");
  ASSERT_TRUE(s.TransitValues.has_value());
  EXPECT_EQ(s.TransitValues->size(), 2u);
  EXPECT_EQ(s.TransitValues->at("unit"), cross_def::Value("bar"));
  ASSERT_EQ(s.TransitValues->count("none"), 1u);
  EXPECT_TRUE(s.TransitValues->at("none").IsNothing());

  // Without its document the store fails; memory stays as it was.
  b = MustGet("b1");
  LoseDocument("b1");
  EXPECT_TRUE(SetBaseTransitValue(*bases_, *b, "lost", cross_def::Value("x")));
  EXPECT_TRUE(RemoveBaseTransitValue(*bases_, *b, "unit"));
  EXPECT_FALSE(b->GetTransitValue("lost").second);
  EXPECT_TRUE(b->GetTransitValue("unit").second);
}

// Every check runs before anything moves: a refused size after a new name
// leaves the base under its old name, and a failed store keeps the settings.
TEST_F(BaseChangeTest, UpdateChecksFirstAndStoresOnce) {
  BaseChangeT bad;
  bad.Name = "b2";
  bad.DbSize = "not a size";
  EXPECT_TRUE(UpdateBase(*bases_, "b1", bad).error());
  EXPECT_TRUE(bases_->Get("b1").ok());
  EXPECT_FALSE(bases_->Get("b2").ok());

  BaseChangeT bad_name;
  bad_name.Name = "a/b";
  EXPECT_TRUE(cust_error::Is(UpdateBase(*bases_, "b1", bad_name).error(),
                             cust_error::IncorrectBaseName));

  BaseChangeT ch;
  ch.Comment = "new";
  ch.AutoSave = true;
  ch.EnsureTransitMap = true;
  ch.Name = "b2";
  auto moved = UpdateBase(*bases_, "b1", ch);
  ASSERT_TRUE(moved.ok()) << moved.error().Text();
  EXPECT_EQ((*moved)->Name(), "b2");
  const BaseSettingsT s = Reloaded("b2");
  EXPECT_EQ(s.Comment, "new");
  EXPECT_TRUE(s.AutoSave);
  ASSERT_TRUE(s.TransitValues.has_value());
  EXPECT_TRUE(s.TransitValues->empty());
  EXPECT_FALSE(bases_->Get("b1").ok());

  // A store that fails puts the settings back.
  LoseDocument("b2");
  BaseChangeT again;
  again.Comment = "newer";
  EXPECT_TRUE(UpdateBase(*bases_, "b2", again).error());
  EXPECT_EQ(MustGet("b2")->Settings().Comment, "new");
}

}  // namespace
}  // namespace core::testing
