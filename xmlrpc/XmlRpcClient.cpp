#include "XmlRpcClient.h"
