import './base.js';
import '../styles/dialogs.css';
import '../styles/app.css';
import { appZoom } from './base/app-zoom.js';
import { startAppPage } from './app/app-page.js';
import './media/index.js';
import './preview/index.js';

// The macOS app's zoom; other hosts have none and get nothing here.
appZoom(window);
startAppPage();
