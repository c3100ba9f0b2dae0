import './base.js';
import '../styles/dialogs.css';
import '../styles/app.css';
import { startAppPage } from './app/app-page.js';

startAppPage();
