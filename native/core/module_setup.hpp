// What every module of the package sets up as it loads.
#pragma once

namespace qb {

// Called first in each NB_MODULE body.
void prepare_module();

}  // namespace qb
