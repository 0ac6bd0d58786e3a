#pragma once
// Every node type of the engine, one include each. Pieces that only a node uses stay beside
// it: clip_warp_state.h (AudioFileNode), insert_chain.h and insert_target.h (the insert hosts
// ChannelFxNode and MasterStrip, and what they ask of an insert).
#include "engine/nodes/audio_file_node.h"   // a clip player over one decoded audio file
#include "engine/nodes/bus_node.h"          // a bus: compensation, gain, balance, meters
#include "engine/nodes/channel_fx_node.h"   // a track's insert host with compensation
#include "engine/nodes/channel_strip.h"     // a track's gain, pan, mute and meters
#include "engine/nodes/input_node.h"        // the device input as a graph source
#include "engine/nodes/latency_test_node.h" // a pass-through with a settable latency
#include "engine/nodes/master_strip.h"      // the master inserts, width stage and meters
#include "engine/nodes/metronome.h"         // the click track
#include "engine/nodes/mixer_node.h"        // the common base of strips and buses
#include "engine/nodes/sfizz_node.h"        // the SFZ sampler instrument
