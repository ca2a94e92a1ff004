// The update command's "slots" form: the catalog's slot and in-changer facts made to match what the changer reports.
#pragma once

struct UAContext;

// Reads the changer's list (with "scan": the label of every slot) and, for
// the selected slots, records which volume each holds for this Storage;
// volumes no selected slot holds are marked out of the changer.
void update_slots(UAContext* ua);
