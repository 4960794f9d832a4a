#pragma once
// The cards of the main window's state area and its status area, one file
// each: the idle, recording and processing cards (recording_card.h), the
// result view (result_view.h), the error view (error_view.h), the model
// download card (model_download_view.h), the bootstrap progress card
// (bootstrap_progress_view.h) and the status area (status_area.h). The
// labels they share are in card_pieces.h.

#include "ui/main_window/bootstrap_progress_view.h"
#include "ui/main_window/error_view.h"
#include "ui/main_window/model_download_view.h"
#include "ui/main_window/recording_card.h"
#include "ui/main_window/result_view.h"
#include "ui/main_window/status_area.h"
