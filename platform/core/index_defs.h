#pragma once
// Index definitions: the orders a dataset's source offers (name, fields, options).

#include <memory>
#include <string>
#include <vector>

#include "platform/core/set.h"

namespace korvel::platform {

class TDataSet;

enum class TIndexOption {
  ixPrimary, ixUnique, ixDescending, ixCaseInsensitive, ixExpression, ixNonMaintained
};
using TIndexOptions = TSet<TIndexOption>;
inline constexpr auto ixPrimary = TIndexOption::ixPrimary;
inline constexpr auto ixUnique = TIndexOption::ixUnique;
inline constexpr auto ixDescending = TIndexOption::ixDescending;
inline constexpr auto ixCaseInsensitive = TIndexOption::ixCaseInsensitive;
inline constexpr auto ixExpression = TIndexOption::ixExpression;
inline constexpr auto ixNonMaintained = TIndexOption::ixNonMaintained;

class TIndexDef {
public:
  TIndexDef(std::string name, std::string fields, TIndexOptions options)
      : Name_(std::move(name)), Fields_(std::move(fields)), Options_(options) {}

  const std::string& Name() const { return Name_; }
  void SetName(std::string name) { Name_ = std::move(name); }
  //! The index's fields, ";"-separated.
  const std::string& Fields() const { return Fields_; }
  void SetFields(std::string fields) { Fields_ = std::move(fields); }
  TIndexOptions Options() const { return Options_; }
  void SetOptions(TIndexOptions options) { Options_ = options; }
  //! The key expression of an ixExpression index.
  const std::string& Expression() const { return Expression_; }
  void SetExpression(std::string expression) { Expression_ = std::move(expression); }
  //! Fields ordered descending / compared without case, when only some are.
  const std::string& DescFields() const { return DescFields_; }
  void SetDescFields(std::string fields) { DescFields_ = std::move(fields); }
  const std::string& CaseInsFields() const { return CaseInsFields_; }
  void SetCaseInsFields(std::string fields) { CaseInsFields_ = std::move(fields); }

private:
  std::string Name_;
  std::string Fields_;
  TIndexOptions Options_;
  std::string Expression_;
  std::string DescFields_;
  std::string CaseInsFields_;
};

class TIndexDefs {
public:
  explicit TIndexDefs(TDataSet* dataSet = nullptr) : DataSet_(dataSet) {}

  int Count() const { return static_cast<int>(Items_.size()); }
  //! REQUIRES: 0 <= index < Count().
  TIndexDef& Items(int index) const { return *Items_[static_cast<std::size_t>(index)]; }
  TIndexDef& Add(const std::string& name, const std::string& fields, TIndexOptions options = {});
  void Clear() { Items_.clear(); }
  //! Position of the definition of that name (case-insensitive), or -1.
  int IndexOf(const std::string& name) const;
  //! The definition of that name; else EDatabaseError "Index '%s' not found".
  TIndexDef& Find(const std::string& name) const;
  //! The first non-expression index whose fields are exactly `fields` (case-insensitive,
  //! ";"-separated), else the first whose fields begin with them; null when none.
  //! With caseInsensitive given, only indexes with that case option qualify.
  TIndexDef* GetIndexForFields(const std::string& fields, bool caseInsensitive) const;
  //! Like GetIndexForFields without the case condition; else EDatabaseError
  //! "No index for fields '%s'".
  TIndexDef& FindIndexForFields(const std::string& fields) const;

  bool Updated() const { return Updated_; }
  void SetUpdated(bool updated) { Updated_ = updated; }
  //! Re-reads the definitions (TDataSet::UpdateIndexDefs) unless up to date.
  void Update();

private:
  TIndexDef* Match(const std::string& fields, const bool* caseInsensitive) const;

  TDataSet* DataSet_;
  std::vector<std::unique_ptr<TIndexDef>> Items_;
  bool Updated_ = false;
};

}  // namespace korvel::platform
