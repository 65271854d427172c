// The terminal's runs besides the conversion: the restore of a backup and
// the list of backups (the dialog has neither: it takes no options).
#pragma once

#include "convert/restore.h"

// The restore with its lines on the terminal (plain lines, no progress line)
// and in "DB2CONV.LOG"; 0 when every folder holding the backup was
// restored, 1 otherwise.
int RunRestoreOnTerminal(const RestoreRequest& request);

// Prints the backups of the tree below the current folder; 0.
int ListBackupsOnTerminal();
