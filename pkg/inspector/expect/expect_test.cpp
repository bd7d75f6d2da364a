#include "pkg/inspector/expect/expect.h"
