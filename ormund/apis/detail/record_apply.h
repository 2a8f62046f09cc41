// Private to ormund/apis; include the Bind*Api headers instead.
// Applying submitted data to a record before a create or update save:
//   - "name" sets a field (through its type's preparation); unknown names are ignored;
//   - "+name" prepends and "name+" appends to a multi-value field (or adds to a number),
//     "name-" removes values from it (or subtracts from a number);
//   - uploaded files attach to file fields ("name" replaces the field's files, "name+"/"+name"
//     add to them);
//   - hidden fields (other than passwords) and the "verified" flag of accounts are ignored unless a
//     superuser sends them; autodate fields are ignored;
//   - accounts: a new password needs "passwordConfirm" with the same value, and on update from a
//     client that is not a superuser the current password as "oldPassword"; a password change
//     renews the account's token key, a new account gets one.
// Problems of single fields are added to errs (the reply's field errors); the record is then not
// saved.
// Threads: pure functions over a record owned by the caller.
#pragma once

#include <map>
#include <string>

#include "ormund/apis/detail/submitted_data.h"
#include "ormund/records/field.h"

namespace ormund::records {
class Record;
}

namespace ormund::apis::detail {

struct ApplyOptions {
  bool superuser = false;
  bool isCreate = true;
};

void ApplySubmittedData(records::Record& r, const SubmittedData& in, const ApplyOptions& opts,
                        std::map<std::string, records::FieldError>& errs);

}  // namespace ormund::apis::detail
