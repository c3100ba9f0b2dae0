import './base.js';
import '../styles/tabs.css';
import { startTabStrip } from './tabs.js';

startTabStrip(window);
