// The new PatientComments set, which the PatientComments conversion leaves
// open for the PatientCase conversion to add the claim-form comments to and
// close.
#pragma once

#include "convert/table_conversion.h"

// PatientComments record (192 bytes, the same in the old and the new layout):
//   0   i32  _DeleteFlag
//   4   u32  SerialID
//   8   i32  PatientID
//   12  u16  PatientCaseID
//   14  u16  BillID
//   16  i8   Type
//   17  128  Comment (text)
//   145 3    Reserved1
//   148 i32  GuarantorID
//   152 40   _Reserved
inline constexpr std::size_t kCommentRecordLength = 192;
inline constexpr std::size_t kCommentPatientId = 8;
inline constexpr std::size_t kCommentCaseId = 12;
inline constexpr std::size_t kCommentType = 16;
inline constexpr std::size_t kCommentText = 17;
inline constexpr std::size_t kCommentTextSize = 128;

FileSetSlot& NewPatientCommentsSet();
