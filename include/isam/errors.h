// The engine's error numbers. Every engine operation answers one of these
// (0 = success) and leaves it in the instance's error cells; the converter
// prints them in its messages, so the values are fixed.
//
// Naming: kErr<What>, at global scope, of type IsamError.
#pragma once

#include <cstdint>

// Same declaration as in isam/isam.h (a repeated alias declaration is allowed).
using IsamError = std::int16_t;

inline constexpr IsamError kErrNone = 0;

// Besides answering its number, the engine writes damage it finds and
// failed system calls to its status log, this file in the current folder:
// per entry a line with the local time, then a tab and the text with its
// number, and for a file's trouble a further entry naming the file. It is
// for people; a program goes by the numbers.
inline constexpr char kStatusLogName[] = "ISAMSTAT.LOG";

// Key layer and ISAM record operations.
inline constexpr IsamError kErrKeyExists = 2;         // unique key already present
inline constexpr IsamError kErrKeyOtherPosition = 3;  // delete: the key is there with another record position
inline constexpr IsamError kErrKeyNotPresent = 4;     // delete: the key is not in the index
inline constexpr IsamError kErrBufferPoolAlloc = 10;  // buffer pools at start; also "ExtCreateBlock memory"
inline constexpr IsamError kErrBadStartArgument = 11;    // negative maxFiles / sectorCount not positive
inline constexpr IsamError kErrFileNotFound = 12;        // open: file or folder does not exist
inline constexpr IsamError kErrBadHeader = 13;           // header fails the basic checks / hdrloc mismatch
inline constexpr IsamError kErrNotClosed = 14;           // updmrk set: file not closed after a change
inline constexpr IsamError kErrHeaderMarkedC = 15;       // updmrk 0x63
inline constexpr IsamError kErrIndexCreateFailed = 16;   // index file create failed (not: exists)
inline constexpr IsamError kErrDataCreateFailed = 17;    // data file create failed (not: exists)
inline constexpr IsamError kErrIndexExists = 18;         // index file create: file exists
inline constexpr IsamError kErrDataExists = 19;          // data file create: file exists
inline constexpr IsamError kErrKeyTooLongForNode = 20;   // fewer than 3 largest entries fit a node
inline constexpr IsamError kErrRecordTooShort = 21;      // record length below the delete mark, or datlen 0
inline constexpr IsamError kErrBadFileNumber = 22;       // file number out of range / table growth failed
inline constexpr IsamError kErrBadMember = 23;           // member number / mbrcnt above 31
inline constexpr IsamError kErrCloseFailed = 24;         // operating-system close failed
inline constexpr IsamError kErrNotOpen = 26;             // file number names a free slot
inline constexpr IsamError kErrEndOfFile = 27;           // end of file in a physical walk
inline constexpr IsamError kErrZeroRecordPosition = 28;  // an index entry for record position 0 refused
inline constexpr IsamError kErrZeroPosition = 29;        // record position 0
inline constexpr IsamError kErrBeyondEnd = 30;           // record position beyond the logical end
inline constexpr IsamError kErrStackNotDeleted = 31;     // delete-stack top names a slot without mark
inline constexpr IsamError kErrAlreadyDeleted = 32;      // deleting the slot on top of the stack
inline constexpr IsamError kErrNullBuffer = 33;          // record pointer missing
inline constexpr IsamError kErrSeek = 35;
inline constexpr IsamError kErrShortRead = 36;
inline constexpr IsamError kErrShortWrite = 37;
inline constexpr IsamError kErrReopenFailed = 38;    // reopen after virtual close failed
inline constexpr IsamError kErrPast4GB = 39;         // a non-huge file would pass 4 GB
inline constexpr IsamError kErrNodeSizeTooBig = 40;  // file's node size above the instance's
inline constexpr IsamError kErrDataHeaderUnlock = 41;
inline constexpr IsamError kErrDataHeaderLock = 42;
inline constexpr IsamError kErrBadConfigVersion2 = 43;  // cfgver, second check
inline constexpr IsamError kErrSerialWrapped = 44;      // 32-bit serial number wrapped
inline constexpr IsamError kErrKeyTooLong = 45;         // keylen above 1024
inline constexpr IsamError kErrFileNumberInUse = 46;    // slot not free / member in state "m"
inline constexpr IsamError kErrWrongFileKind = 48;      // data file expected, index given (or reverse)
inline constexpr IsamError kErrFlushFailed = 49;
inline constexpr IsamError kErrIndexHeaderLock = 50;
inline constexpr IsamError kErrIndexHeaderUnlock = 51;
inline constexpr IsamError kErrBadKeyType = 52;    // compression bits 1 or 2
inline constexpr IsamError kErrReadOnlyFile = 54;  // a change to an index file opened read-only
inline constexpr IsamError kErrRecordNotLocked =
    57;  // write/delete without the record lock (filmod 0x0080, shared)
inline constexpr IsamError kErrNeedsFileAlone =
    62;  // a change that needs the file alone ("FC!DAR", schema, condition) on a shared or read-only file
inline constexpr IsamError kErrNodeMember = 69;  // node does not belong to the member
inline constexpr IsamError kErrNoInstanceMemory = 82;
inline constexpr IsamError kErrNoTableMemory = 83;
inline constexpr IsamError kErrNoCurrentRecord = 100;
inline constexpr IsamError kErrNoMoreRecords = 101;
inline constexpr IsamError kErrMaxFilesAbove1024 = 104;
inline constexpr IsamError kErrUndoFailed = 105;
inline constexpr IsamError kErrTooManyIndexes = 107;
inline constexpr IsamError kErrTooManySegments = 109;
inline constexpr IsamError kErrLocksHeld = 112;
inline constexpr IsamError kErrBadFindMode = 113;        // a find mode or segment count that names no search
inline constexpr IsamError kErrKeyLengthMismatch = 115;  // also: duplicate mode out of range
inline constexpr IsamError kErrSegmentMode0200 = 116;
inline constexpr IsamError kErrMemberCountMismatch = 124;
inline constexpr IsamError kErrAlreadyStarted = 125;  // engine started / registry initialised
inline constexpr IsamError kErrNoInstance = 129;
inline constexpr IsamError kErrEmptyFileName = 130;
inline constexpr IsamError kErrMutexTimeout = 156;
inline constexpr IsamError kErrRecordChanged = 160;
inline constexpr IsamError kErrBadFunction = 170;
inline constexpr IsamError kErrIndexNameMemory = 181;
inline constexpr IsamError kErrMaxFilesAbove1021 = 182;
inline constexpr IsamError kErrFieldNameMemory = 195;
inline constexpr IsamError kErrDefinitionMemory = 197;
inline constexpr IsamError kErrDefinitionIncomplete = 198;
inline constexpr IsamError kErrDirtyNodeOnLookup = 208;
inline constexpr IsamError kErrFatalForeignNode = 230;  // fatal: writing another member's node
inline constexpr IsamError kErrAnchorExists = 400;
inline constexpr IsamError kErrNoAnchor = 401;
inline constexpr IsamError kErrAnchorOnShared = 402;
inline constexpr IsamError kErrBadResourceKey = 403;
inline constexpr IsamError kErrResourceBufferShort = 404;
inline constexpr IsamError kErrResourceExists = 405;
inline constexpr IsamError kErrBadResourceMode = 406;
inline constexpr IsamError kErrNoResourceMarker = 407;
inline constexpr IsamError kErrResourceNotFound = 408;
inline constexpr IsamError kErrResourceLength = 409;
inline constexpr IsamError kErrDefinitionSlotTooBig = 434;
inline constexpr IsamError kErrDefinitionResourceMemory = 435;
inline constexpr IsamError kErrNotSupported = 454;
inline constexpr IsamError kErrNotStarted = 464;
inline constexpr IsamError kErrNegativeLength = 469;
inline constexpr IsamError kErrNoInstanceAtAll = 516;
inline constexpr IsamError kErrInstanceNotFound = 517;
inline constexpr IsamError kErrAlreadyRegistered = 518;
inline constexpr IsamError kErrCorruptIndex = 527;
inline constexpr IsamError kErrNameGiven = 536;
inline constexpr IsamError kErrSpecMissing = 540;
inline constexpr IsamError kErrRecordMark = 553;  // record begins with 0xFF or FE FE
inline constexpr IsamError kErrSerialSegmentConflict = 554;
inline constexpr IsamError kErrKeyShorterThanSuffix = 582;
inline constexpr IsamError kErrRegistryFull = 600;
inline constexpr IsamError kErrKeyAttributesDiffer = 608;
inline constexpr IsamError kErrPathNotRebuilt =
    617;  // the ancestors of a split node could not be found again
inline constexpr IsamError kErrMutexCreate = 635;
inline constexpr IsamError kErrMutexWait = 636;
inline constexpr IsamError kErrMutexRelease = 637;
inline constexpr IsamError kErrFileStateD = 643;
inline constexpr IsamError kErrBadLockOffset = 653;
inline constexpr IsamError kErrFileSizeLimit = 667;
inline constexpr IsamError kErrBadConfigVersion = 672;
inline constexpr IsamError kErrNoExtHeaderMark = 673;
inline constexpr IsamError kErrFixedResourceMove = 682;
inline constexpr IsamError kErrFixedResourceTooLong = 686;
inline constexpr IsamError kErrHeaderCountMismatch =
    689;  // hdrcnt != hdrcnt2, or high halves in a non-huge file
inline constexpr IsamError kErrSegmentMode0080 = 694;
inline constexpr IsamError kErrSegmentedFile = 696;    // header read found "FC!SEGM"
inline constexpr IsamError kErrBadExtendedMode = 728;  // xmode32 bits 0x01C00000
inline constexpr IsamError kErrDarNeedsExtHeader = 734;
inline constexpr IsamError kErrStartBeforeRegistry = 738;
inline constexpr IsamError kErrRecordKeyGone = 739;  // internal: record lost its key, try the next
inline constexpr IsamError kErrUnsupportedDefMask = 744;
inline constexpr IsamError kErrShortPageRead = 748;
inline constexpr IsamError kErrDarExists = 749;
inline constexpr IsamError kErrZeroNodeSize = 812;
inline constexpr IsamError kErrIndexFormat = 908;
inline constexpr IsamError kErrReservedType = 912;  // resource type 11 from outside
inline constexpr IsamError kErrOpenFailed = 920;    // operating-system open failed otherwise

// The ISAM layer (file sets, schema, key build, conditions, definitions).
inline constexpr IsamError kErrBadDefinitionImage = 13;     // a stored "FC!DEF" image fails its checks
inline constexpr IsamError kErrIndexOutOfRange = 80;        // key build: file number out of range
inline constexpr IsamError kErrConditionNoMemory = 82;      // out of memory for a callback text
inline constexpr IsamError kErrBadSchemaImage = 199;        // a stored schema image fails its checks
inline constexpr IsamError kErrConditionNeedsSchema = 199;  // condition without a record schema
inline constexpr IsamError kErrFieldLengthRequired = 432;  // a field whose type needs a length was given none
inline constexpr IsamError kErrSchemaFieldRange = 433;     // schema segment: field number beyond the schema
inline constexpr IsamError kErrSegmentBeyondRecord = 445;  // segment reaches past the record
inline constexpr IsamError kErrBadSegmentMode = 446;       // segment mode not built
inline constexpr IsamError kErrConditionNumberSign = 454;  // text begins with "#"
inline constexpr IsamError kErrPrefixedSegmentShort = 528;  // mode 11 segment below 3 bytes
inline constexpr IsamError kErrConditionNoText = 540;
inline constexpr IsamError kErrConditionBodyBad = 595;     // entries and texts do not fit the body
inline constexpr IsamError kErrConditionNoSchema = 596;    // schema or field names missing
inline constexpr IsamError kErrConditionCompile = 597;     // a condition text does not compile
inline constexpr IsamError kErrConditionEvaluation = 598;  // index condition could not be evaluated
inline constexpr IsamError kErrIndexNotInSet = 614;
// The rebuild of a file set (isam/rebuild.h).
inline constexpr IsamError kErrRebuildDamage = 790;    // damage it cannot repair; nothing replaced
inline constexpr IsamError kErrRebuildSetInUse = 791;  // a file of the set is open elsewhere
inline constexpr IsamError kErrRebuildUnsound = 792;   // the new set failed its verification
inline constexpr IsamError kErrRebuildJournal = 793;   // the replacement could not be carried out

// The condition language's evaluation statuses: a number space of their own
// (6 and 10 mean other things above). EvaluateCondition answers them; an
// index condition that fails with one becomes kErrConditionEvaluation, with
// the status in the status-log line.
inline constexpr IsamError kErrConditionStackFull = 6;  // more than 1024 values on the stack
inline constexpr IsamError kErrConditionDivideByZero = 9;
inline constexpr IsamError kErrConditionFieldMissing = 10;  // the field starts at or beyond the record end
inline constexpr IsamError kErrConditionFieldPastEnd = 12;  // the field runs past the record end
inline constexpr IsamError kErrConditionConversion = 4038;  // a number out of range, a text that is no number

// Fatal internal errors (the process ends with this exit code).
inline constexpr IsamError kErrFatalRecursiveEnter = 1101;
inline constexpr IsamError kErrFatalRecursiveLeave = 1102;
inline constexpr IsamError kErrFatalZeroLeave = 1103;
