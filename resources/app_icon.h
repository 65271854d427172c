// The application icon: a database drum with an arrow, painted at start-up.
#pragma once

#include <QIcon>

QIcon MakeApplicationIcon();
