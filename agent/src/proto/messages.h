// Every provisioning message and enum, as the classes protoc generates (bk::prov).
#pragma once

#include "proto/constants.pb.h"
#include "proto/sec0.pb.h"
#include "proto/sec1.pb.h"
#include "proto/sec2.pb.h"
#include "proto/session.pb.h"
#include "proto/wifi_config.pb.h"
#include "proto/wifi_constants.pb.h"
#include "proto/wifi_scan.pb.h"
