// Everything of the port layer except the HTTP and name look-up calls.
#pragma once

#include "port/codepage.h"
#include "port/crt.h"
#include "port/message.h"
#include "port/msgbox.h"
#include "port/psapi.h"
#include "port/sync.h"
#include "port/thread.h"
#include "port/types.h"
