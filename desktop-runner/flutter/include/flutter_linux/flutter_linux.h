#pragma once

#include "fl_dart_project.h"
#include "fl_messenger.h"
#include "fl_plugin_registrar.h"
#include "fl_plugin_registry.h"
#include "fl_view.h"
