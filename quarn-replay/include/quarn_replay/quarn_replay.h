#pragma once
// Everything of the replay archive reader.

#include "quarn_replay/attributes.h"
#include "quarn_replay/bitstream.h"
#include "quarn_replay/decoder.h"
#include "quarn_replay/error.h"
#include "quarn_replay/event_stream.h"
#include "quarn_replay/json.h"
#include "quarn_replay/mpq.h"
#include "quarn_replay/protocol.h"
#include "quarn_replay/replay.h"
#include "quarn_replay/value.h"
#include "quarn_replay/version.h"
