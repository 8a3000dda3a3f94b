// The Windows headers as the backends use them: no min/max macros, and the
// storage and SCSI control codes.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h:
#include <ntddscsi.h>
#include <winioctl.h>
