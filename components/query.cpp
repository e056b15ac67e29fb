/*
 * Runs a parameterised SQL statement, either as an open dataset with a result cursor or once
 * through ExecSQL. A change of the SQL closes everything and rebuilds StatementText_ and the
 * parameters; SetPrepared turns that text into Statement_, and Execute packs the parameter values
 * into one buffer and runs it. Unbound parameters are first filled from the master dataset when
 * there is a data source. The statement works inside the held database's directory, so a database
 * flag must be set before preparing, and the statement goes before the last flag does.
 */
#include "components/query.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "components/database.h"
#include "components/text_codec.h"
#include "engine/api/errors.h"
#include "engine/api/field_types.h"
#include "platform/core/database_error.h"
#include "platform/core/field.h"

namespace korvel::components {
namespace {

using platform::TFieldType;
using platform::TParam;
using storage::TFieldDescriptor;

// The hold on the database for the moment ExecSQL runs (0 is the open dataset's, 1 an
// explicit prepare's).
constexpr int FlagExecute = 2;
// The longest string a parameter passes as a string value; a longer one goes as a blob.
constexpr std::size_t MaxStringParameter = 250;
// Keeps each value's offset within the 16 bits of RecordOffset.
constexpr std::size_t MaxValueBuffer = 65535;
constexpr std::uint8_t BcdPlaces = 4;
// Must stay ten to the power of BcdPlaces, since WriteParameter scales by one and declares the
// other.
constexpr double CurrencyScale = 10000.0;

constexpr const char* TooManyParameters = "Too many parameters: a statement takes at most 1024";
constexpr const char* ParameterValuesTooLarge = "The parameter values take more than 65535 bytes";
constexpr const char* ParameterTooLong = "The value of parameter '%s' is too long";

const TTextCodec& StatementCodec() { return TTextCodec::ForLocale(0, 0); }

// A parameter's engine form: its descriptor and the value bytes after the null indicator.
struct TParameterValue {
  TFieldDescriptor Descriptor;
  bool Blob = false;
  std::string Bytes;  // a blob's own bytes, alive until Execute returns
};

std::string BytesOf(const platform::TBytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The descriptor of a parameter by its platform type (no value written yet), with the value
// it carries prepared: text in the statement's code page, blobs as their bytes.
TParameterValue DescribeParameter(const TParam& param, std::uint16_t number) {
  using namespace platform;
  using namespace storage;
  TParameterValue value;
  TFieldDescriptor& field = value.Descriptor;
  field.FieldNo = number;
  field.FieldName = StatementCodec().FromUtf8(param.Name(), param.Name()).substr(0, 30);
  // The buffer gets just a small reference to a blob, so StoredSize is the size of that reference,
  // whatever the length of the data.
  auto blob = [&](std::uint8_t subType, std::string bytes) {
    field.FieldType = fldBlob;
    field.SubType = subType;
    field.StoredSize = sizeof(TQueryStatement::TBlobParameter);
    value.Blob = true;
    value.Bytes = std::move(bytes);
  };
  auto sized = [&](std::uint8_t type, std::uint8_t size) {
    field.FieldType = type;
    field.StoredSize = size;
  };
  // A null parameter is described with empty data, so its value is not read or converted.
  auto text = [&] { return param.IsNull() ? std::string() : StatementCodec().FromUtf8(param.AsString(), param.Name()); };
  auto bytes = [&] { return param.IsNull() ? std::string() : BytesOf(param.AsBytes()); };
  switch (param.DataType()) {
    case ftString:
    case ftFixedChar: {
      std::string chars = text();
      // Measured after conversion, in code page bytes. The limit also keeps the sizes within their
      // 8 bits: 250 bytes give a DeclaredSize of 250 and a StoredSize of 251, while 251 bytes go
      // as a blob.
      if (chars.size() > MaxStringParameter) {
        blob(param.DataType() == ftFixedChar ? fldstFixed : fldstNone, std::move(chars));
      } else {
        sized(fldString, static_cast<std::uint8_t>(chars.size() + 1));
        field.DeclaredSize = static_cast<std::uint8_t>(chars.size());
        value.Bytes = std::move(chars);
      }
      break;
    }
    case ftBlob: case ftParadoxOle: case ftDBaseOle: blob(fldstNone, bytes()); break;
    case ftMemo: blob(fldstMemo, text()); break;
    case ftGraphic: blob(fldstGraphic, bytes()); break;
    case ftFmtMemo: blob(fldstFmtMemo, text()); break;
    case ftTypedBinary: blob(fldstTypedBinary, bytes()); break;
    case ftSmallint: sized(fldSmallInt, 2); break;
    case ftInteger: case ftAutoInc: sized(fldInteger, 4); break;
    case ftWord: sized(fldWord, 2); break;
    case ftBoolean: sized(fldBoolean, 2); break;
    case ftFloat: case ftCurrency: sized(fldFloat, 8); break;
    case ftBCD:
      sized(fldBCD, sizeof(TBcd));
      field.Decimals = BcdPlaces;
      break;
    case ftDate: sized(fldDate, 4); break;
    case ftTime: sized(fldTime, 4); break;
    case ftDateTime: sized(fldTimeStamp, 8); break;
    case ftBytes:
    case ftVarBytes: {
      std::string data = bytes();
      // StoredSize is cast to 8 bits below; a value of 256 bytes would be declared as 0.
      if (data.size() > 255) RaiseDatabaseError(ParameterTooLong, param.Name());
      sized(param.DataType() == ftBytes ? fldBytes : fldVarBytes, static_cast<std::uint8_t>(data.size()));
      value.Bytes = std::move(data);
      break;
    }
    // These types have no value bytes and take up just their indicator in the buffer.
    case ftCursor: sized(17, 0); break;
    case ftADT: sized(20, 0); break;
    case ftArray: sized(21, 0); break;
    case ftReference: sized(22, 0); break;
    case ftDataSet: sized(23, 0); break;
    default:
      // No type, or one a statement cannot take: the platform's refusal names it.
      param.CheckBindable();
      // Reached when CheckBindable lets the type pass; without it an undescribed parameter would
      // go on to the engine.
      platform::RaiseDatabaseError(messages::NoParameterValue, param.Name());
  }
  return value;
}

// Writes the value (and its null indicator) at the descriptor's offset in the buffer.
void WriteParameter(const TParam& param, TParameterValue& value, std::span<std::uint8_t> buffer) {
  using namespace platform;
  using namespace storage;
  const TFieldDescriptor& field = value.Descriptor;
  // Execute hands over a zeroed buffer, so leaving early is what marks the parameter as null.
  if (param.IsNull() && !value.Blob) return;  // indicator 0
  // The indicator is the byte at RecordOffset and the value starts one byte later. Cases that call
  // a Put function return with the field handed over whole; those that copy bytes themselves
  // break, to have the indicator set at the end.
  std::uint8_t* at = buffer.data() + field.RecordOffset + 1;
  switch (field.FieldType) {
    case fldString:
      // Trailing blanks go; nothing left passes as NULL.
      PutString(buffer, field, value.Bytes);
      return;
    case fldBlob: {
      if (param.IsNull()) return;
      // Points into value.Bytes without copying, so the values must neither move nor be freed
      // until the statement has run.
      const TQueryStatement::TBlobParameter reference{static_cast<std::uint32_t>(value.Bytes.size()),
                                                      value.Bytes.data()};
      // Offsets follow from the sizes of the earlier values and need not be aligned, hence a byte
      // copy.
      std::memcpy(at, &reference, sizeof reference);
      break;
    }
    case fldSmallInt: case fldInteger: case fldWord: PutInteger(buffer, field, param.Value().AsInteger()); return;
    case fldBoolean: PutBoolean(buffer, field, param.AsBoolean()); return;
    case fldFloat: PutFloat(buffer, field, param.AsFloat()); return;
    case fldBCD: {
      // The cast cuts towards zero, so half a unit is added away from zero first: 1.23456 becomes
      // 12345.6, then 12346.1, then 12346, which is 1.2346 with four places; -1.23456 gives
      // -12346.
      const TBcd bcd = CurrencyToBcd(static_cast<std::int64_t>(param.AsFloat() * CurrencyScale +
                                                               (param.AsFloat() < 0 ? -0.5 : 0.5)),
                                     BcdPlaces);
      std::memcpy(at, &bcd, sizeof bcd);
      break;
    }
    case fldDate: PutDate(buffer, field, param.AsDateTime()); return;
    case fldTime: PutTime(buffer, field, param.AsDateTime()); return;
    case fldTimeStamp: PutTimeStamp(buffer, field, param.AsDateTime()); return;
    case fldBytes:
    case fldVarBytes: std::memcpy(at, value.Bytes.data(), value.Bytes.size()); break;
    default: break;  // no value bytes
  }
  buffer[field.RecordOffset] = 1;
}

}  // namespace

TKORVELQuery::TKORVELQuery(platform::TComponent* owner) : TKORVELDBDataSet(owner), DataLink_(*this) {
  SQL_.OnChange = [this] { SQLChanged(); };
}

TKORVELQuery::~TKORVELQuery() {
  try {
    // Has to happen here, because in the base destructor virtual calls no longer reach this class
    // and the statement would not be released before the database.
    CloseForDatabase();
  } catch (...) {
    // Destruction cannot report.
  }
  // A statement must not outlive the directory it works in.
  if (Statement_) {
    TEngineLock lock(*this);
    Statement_.reset();
  }
  // The callback captures this, so it must not fire while the members are being destroyed.
  SQL_.OnChange = nullptr;
}

const std::vector<std::string>& TKORVELQuery::PublishedProperties() {
  static const std::vector<std::string> names = {
      "EngineVersion", "DataSource", "ParamCheck",      "RequestLive",    "MaxRowCount",      "SQL",
      "Params",        "ReadOnly",   "OnQueryProgress", "OnSaveProgress", "OnImportProgress", "OnExportProgress"};
  return names;
}

// --- Properties ------------------------------------------------------------------------------

void TKORVELQuery::SetDataSource(platform::TDataSource* source) {
  if (source && IsLinkedTo(source)) platform::RaiseDatabaseError(messages::CircularDataLink, {}, Name());
  DataLink_.SetDataSource(source);
}

void TKORVELQuery::SetMaxRowCount(std::int32_t count) {
  if (count == MaxRowCount_) return;
  MaxRowCount_ = count;
  // A statement already prepared is told directly; otherwise SetPrepared passes the limit on when
  // it makes one.
  if (Statement_) {
    TEngineLock lock(*this);
    Statement_->SetMaxRowCount(count);
  }
}

void TKORVELQuery::SetSQL(const platform::TStringList& lines) {
  // Assigning the same text again leaves an open or prepared query as it is.
  if (lines.Text() == SQL_.Text()) return;
  CloseForDatabase();
  SQL_.Assign(lines);
}

void TKORVELQuery::SetSQLText(const std::string& text) {
  platform::TStringList lines;
  lines.SetText(text);
  SetSQL(lines);
}

void TKORVELQuery::SetReadOnly(bool on) {
  if (on == ReadOnly_) return;
  CheckInactive();
  ReadOnly_ = on;
}

void TKORVELQuery::SQLChanged() {
  if (IsLoading()) {
    // The parameters come with the form's own data.
    std::vector<std::string> names;
    // The names found are discarded; parsing here serves to get the statement text.
    StatementText_ = platform::ParseSqlParams(SQL_.Text(), names);
    return;
  }
  CloseForDatabase();
  StoredData_.clear();
  if (ParamCheck_) {
    platform::TParams fresh;
    StatementText_ = fresh.ParseSQL(SQL_.Text(), true);
    // The old values must be taken over before Params_ is cleared, so that parameters surviving an
    // edit of the SQL keep what was assigned to them.
    fresh.AssignValues(Params_);
    Params_.Clear();
    Params_.Assign(fresh);
  } else {
    StatementText_ = SQL_.Text();
  }
  DataEvent(platform::dePropertyChange);
}

// --- Preparing and running -------------------------------------------------------------------

void TKORVELQuery::CloseForDatabase() {
  // The order matters: SetPrepared raises while the cursor is open, and the explicit hold, flag 1,
  // goes last because the statement needs the directory.
  Close();
  SetPrepared(false);
  SetDatabaseFlag(1, false);
}

void TKORVELQuery::SetDatabaseFlag(int flag, bool on) {
  if (!on) {
    const auto bit = static_cast<std::uint16_t>(1u << flag);
    // When no other flag would remain, the statement is dropped while the directory is still held.
    // After ExecSQL alone the flags are binary 100, and clearing flag 2 leaves 0, so the query is
    // unprepared; with an explicit prepare they are 110, 010 remains and the statement is kept for
    // the next run.
    if ((DatabaseFlags() & ~bit) == 0) SetPrepared(false);
  }
  TKORVELDBDataSet::SetDatabaseFlag(flag, on);
}

void TKORVELQuery::SetPrepared(bool prepared) {
  if (IsCursorOpen()) platform::RaiseDatabaseError("Cannot perform this operation on an open dataset", {}, Name());
  if (prepared == Prepared_) return;
  TEngineLock lock(*this);
  if (prepared) {
    // A text of a single character counts as no statement too.
    if (StatementText_.size() < 2) platform::RaiseDatabaseError(messages::NoSQLStatement, {}, Name());
    if (!Database()) platform::RaiseDatabaseError(messages::DatabaseClosed, {}, Name());
    try {
      const std::string text = StatementCodec().FromUtf8(StatementText_);
      Statement_ = std::make_unique<TQueryStatement>(Database()->DirectoryHandle());
      Statement_->RequestLive = RequestLive_;
      Statement_->SetMaxRowCount(MaxRowCount_);
      if (TKORVELSession* session = DBSession()) {
        std::function<bool()> prompt = session->PasswordCallback();
        // The callback is captured by value, so the statement keeps its own copy. An empty one
        // leaves PasswordRequest unassigned.
        if (prompt) Statement_->PasswordRequest = [prompt](index::TDataCursor&) { return prompt(); };
      }
      Statement_->Prepare(text);
    } catch (...) {
      // Prepared_ is still false here, since it is set after success; dropping the half-made
      // statement keeps the two in agreement.
      Statement_.reset();
      throw;
    }
  } else {
    Statement_.reset();
  }
  Prepared_ = prepared;
}

void TKORVELQuery::Progress(void* owner, int percent, bool& abort) {
  auto& query = *static_cast<TKORVELQuery*>(owner);
  // Clamped before narrowing, as -1 would otherwise turn into 65535.
  if (query.OnQueryProgress) query.OnQueryProgress(query, static_cast<std::uint16_t>(std::clamp(percent, 0, 100)), abort);
}

index::TDataCursor* TKORVELQuery::Execute() {
  const int count = Params_.Count();
  if (count > MaxParameters) platform::RaiseDatabaseError(TooManyParameters, {}, Name());
  std::vector<TParameterValue> values;
  values.reserve(static_cast<std::size_t>(count));
  std::size_t size = 0;
  for (int i = 0; i < count; ++i) {
    values.push_back(DescribeParameter(Params_[i], static_cast<std::uint16_t>(i + 1)));
    // Each value takes its indicator plus StoredSize. For an integer followed by the string "abc",
    // the integer is at 0 and takes 5 bytes, the string is at 5 and takes 1 + 4, and the buffer is
    // 10 bytes long.
    values.back().Descriptor.RecordOffset = static_cast<std::uint16_t>(std::min(size, MaxValueBuffer));
    size += values.back().Descriptor.StoredSize + 1u;
    // Tested for each parameter, so the next offset is known to fit before it is cast.
    if (size > MaxValueBuffer) platform::RaiseDatabaseError(ParameterValuesTooLarge, {}, Name());
  }
  std::vector<std::uint8_t> buffer(size, 0);
  std::vector<TFieldDescriptor> descriptors;
  descriptors.reserve(values.size());
  for (int i = 0; i < count; ++i) {
    // A second pass, because the buffer can be allocated only when all sizes are known. By now the
    // values vector has stopped growing, so blob pointers into it stay valid.
    WriteParameter(Params_[i], values[static_cast<std::size_t>(i)], buffer);
    descriptors.push_back(values[static_cast<std::size_t>(i)].Descriptor);
  }
  // Held until the results are read. SetPrepared locks again inside it on a parse error, so the
  // lock must allow nesting on one thread.
  TEngineLock lock(*this);
  index::TDataCursor* result = nullptr;
  Statement_->SetProgressCallback(this, &TKORVELQuery::Progress);
  try {
    result = Statement_->Execute(static_cast<std::uint16_t>(count), count ? descriptors.data() : nullptr,
                                 count ? buffer.data() : nullptr);
  } catch (const EKORVELEngineError& error) {
    // The next open parses the text again.
    if (error.ErrorCode() == KORVEL_SQLPARSE) SetPrepared(false);
    throw;
  }
  // A canned result is a table the statement fills: changes to it would reach no source.
  const sql::TDataQuery* master = Statement_->MasterQuery;
  // A statement that returns no cursor leaves ReadOnly_ as it was.
  if (result && (result->GetReadOnly() || !master || !master->LiveResult)) ReadOnly_ = true;
  RowsAffected_ = Statement_->RowsAffected;
  ExecutionTime_ = Statement_->ExecutionTime;
  return result;
}

TCursorHandle TKORVELQuery::CreateHandle() {
  if (SQL_.Count() == 0) platform::RaiseDatabaseError(messages::NoSQLStatement, {}, Name());
  // Needs the database already held, which OpenCursor sees to by setting flag 0 first.
  SetPrepared(true);
  if (DataLink_.DataSource()) BindFromMaster();
  // The result cursor stays the statement's.
  return TCursorHandle(Execute(), TCursorRelease(false));
}

void TKORVELQuery::ExecSQL() {
  CheckInactive();
  if (SQL_.Count() == 0) platform::RaiseDatabaseError(messages::NoSQLStatement, {}, Name());
  // Outside the try, because a failed open sets no flag and leaves nothing to undo. It also gives
  // SetPrepared the database it requires when the query was not prepared beforehand.
  SetDatabaseFlag(FlagExecute, true);
  try {
    SetPrepared(true);
    if (DataLink_.DataSource()) BindFromMaster();
    Execute();
  } catch (...) {
    try {
      SetDatabaseFlag(FlagExecute, false);
    } catch (...) {
      // The statement's own failure is the one to report.
    }
    throw;
  }
  // Kept out of the try so that a failure to release is reported to the caller instead of being
  // swallowed.
  SetDatabaseFlag(FlagExecute, false);
}

// --- The master ------------------------------------------------------------------------------

void TKORVELQuery::BindFromMaster() {
  platform::TDataSet* master = DataLink_.DataSet();
  if (!master) return;
  master->FieldDefs().Update();
  for (int i = 0; i < Params_.Count(); ++i) {
    TParam& param = Params_[i];
    // A value the program bound itself takes precedence over the master's field of the same name.
    if (param.Bound()) continue;
    const platform::TField& field = master->FieldByName(param.Name());
    param.AssignFieldValue(field, field.AsVariant());
    // Taken afresh from the master at the next open.
    param.SetBound(false);
  }
}

void TKORVELQuery::RefreshFromMaster() {
  DisableControls();
  try {
    platform::TDataSet* master = DataLink_.DataSet();
    // In dsSetKey the master's fields hold search keys being typed, not a record, so the detail
    // keeps its rows until the master returns to one.
    if (master && master->Active() && master->State() != platform::dsSetKey) {
      Close();
      Open();
    }
  } catch (...) {
    // Balances DisableControls on the failing path too; a missed call would leave the attached
    // controls frozen.
    EnableControls();
    throw;
  }
  EnableControls();
}

void TKORVELQuery::GetDetailLinkFields(std::vector<platform::TField*>& master, std::vector<platform::TField*>& detail) {
  master.clear();
  detail.clear();
  platform::TDataSet* masterSet = DataLink_.DataSet();
  if (!masterSet) return;
  for (int i = 0; i < Params_.Count(); ++i) {
    // Links go by name, as in BindFromMaster, but FindField returns null where FieldByName would
    // raise, so parameters without a master field are passed over.
    platform::TField* field = masterSet->FindField(Params_[i].Name());
    if (!field) continue;
    master.push_back(field);
    if (platform::TField* own = FindField(Params_[i].Name())) detail.push_back(own);
  }
}

}  // namespace korvel::components
