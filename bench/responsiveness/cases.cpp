#include "cases.h"

namespace bench {

std::vector<Case> all_cases() {
  return {
      {"v4-burn", "simfirmware hex, 480 pages, v4 head", v4_burn},
      {"v5-update", "simfirmware auto, 203 KiB, v5 ROM", v5_update},
      {"calibration-clone", "simcalibrate clone BK{n}.bkf", calibration_clone},
      {"eeprom-write", "simcalibrate clone .bke, 512 B", eeprom_write},
      {"silent-status", "simstatus, head silent", silent_status},
      {"silent-provisioning", "simprovision start, service silent", silent_provisioning},
      {"jig-none", "jig connect, no jig adapter", jig_absent},
      {"jig-silent", "jig connect, jig never answers", jig_silent},
      {"report", "document, 20,000 rows", long_report},
  };
}

}  // namespace bench
