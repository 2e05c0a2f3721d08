import sys

from travik.main import main

sys.exit(main())
